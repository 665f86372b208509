// The updater plug-in's commands ("plugin:updater|check", "|download", "|install" and
// "|download_and_install"): shell commands whose work runs here, on the blocking pool. The
// shell's declaration (shell/commands.json) says they run on the desktop; the shell hands them
// over once the access check has let them through (main window only).
// `download` and `download_and_install` report progress on the channel given as `onEvent`:
// {"event":"Started","data":{"contentLength":n|null}}, {"event":"Progress","data":
// {"chunkLength":n}}, then {"event":"Finished"}.
#pragma once

#include "desktop/state.hpp"
#include "shell/shell.hpp"

namespace zindo::desktop {

inline constexpr std::string_view kUpdaterPrefix = "plugin:updater|";

// Takes the request when it names an updater command the shell declares as the desktop's;
// false leaves it untouched.
bool dispatch_updater(App& app, shell::Request& request);

}  // namespace zindo::desktop
