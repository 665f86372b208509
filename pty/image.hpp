// The sandbox image that secure-mode panes and the egress proxy run. The desktop writes its
// build folder (`sandbox` in the shared data directory: Dockerfile with the embedded init
// script, the Claude Code hook settings, the egress proxy script, the theme files) before
// every secure-pane start; the pane script builds the image when the reference is missing.
// The reference's tag is a hash of every build input, so any change means a new image.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "pty/lib.hpp"

namespace zindo::pty::image {

// The fixed texts of the build folder.
const std::string& dockerfile();
const std::string& init_script();  // embedded in the Dockerfile as /etc/zindo/init.bash
const std::string& egress_proxy_script();
// The Claude Code hook settings that report the agent's events to the pane's hook log.
std::string claude_hook_settings();
// The hook command for one Claude Code event.
std::string claude_hook_command(std::string_view event);
// The managed hook command that appends one hook log line for `agent`'s `event`.
std::string managed_hook_command(std::string_view agent, std::string_view event);

// Name, line feed, content, line feed of each theme file, in their order.
std::string fingerprint();
// "zindo-sandbox:" and 8 hex digits: the low 32 bits of the FNV-1a 64-bit hash of all inputs.
std::string image_tag();
// The reference for given build inputs (what image_tag hashes).
std::string image_tag_of(std::string_view dockerfile, std::string_view hook_settings,
                         std::string_view fingerprint, std::string_view proxy_script);

// Writes the build folder into `data_dir` (each file atomically and only when its content
// changed) and returns its path. "shared data dir not set" while the directory is unknown.
core::Result<std::filesystem::path> write_build_context(
    const std::optional<std::filesystem::path>& data_dir = shared_data_dir());

// Replaces `path` with `text` through a temporary file in its folder unless it already holds
// exactly `text`; readable by everyone (the image copies it), writable by the owner.
core::Result<void> write_if_changed(const std::filesystem::path& path, std::string_view text);

}  // namespace zindo::pty::image
