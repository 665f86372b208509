// What the commands beside the pane commands offer other modules: the native Allow/Cancel
// approval of a security change (egress policy, a repository's setup command) and the reading
// of the agents' command-line probe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "desktop/runtime.hpp"
#include "desktop/state.hpp"

namespace zindo::desktop {

// Shows `message` under `title` in a native dialog with "Allow" and "Cancel" and waits for the
// answer without blocking a thread. Cancel, or the dialog going away unanswered, is the error
// "Security change cancelled".
asio::awaitable<core::Result<void>> native_security_approval(App& app, std::string message,
                                                             std::string title);

// The login shell's answer to the probe: per agent whether its command was found. A shell that
// failed or did not print the final marker, or an agent with both or neither marker, is an
// error with the text the person sees.
core::Result<std::map<std::string, bool>> parse_agent_cli_probe(bool exited_zero,
                                                                std::string_view output);

}  // namespace zindo::desktop
