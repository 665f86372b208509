// Per-repository setup commands (installing dependencies in a fresh worktree), kept in
// worktree_setup.json in the shared data directory as {"commands": {repository root: command}}.
// Every operation on the file holds one process-wide lock from the load to its end; saving a
// new command from the front end first asks the user in a native Allow/Cancel dialog that
// shows the repository and the exact command, escaped so nothing in it can hide.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "desktop/runtime.hpp"
#include "desktop/state.hpp"

namespace zindo::desktop::worktree_setup {

// The longest command that may be saved, in characters.
inline constexpr std::size_t kMaxCommandChars = 2000;
// The longest escaped command the confirmation dialog shows whole, in characters.
inline constexpr std::size_t kMaxPreviewChars = 1000;

// What the front end learns about one repository: the stored command ("" when none), whether
// there is no entry at all, and the command its lockfile suggests ("" when none is found).
struct SetupInfo {
  std::string command;
  bool unset = true;
  std::string suggestion;
  core::OrderedJson to_json() const;
};

// The stored commands of `file`; empty when it is missing, unreadable, not UTF-8 or not a
// valid document (a repeated "commands" member or a command that is not text included).
std::map<std::string, std::string> load(const std::filesystem::path& file);

// The command stored for exactly `repo_root` (compared byte for byte), trimmed; none when
// there is no entry or it is blank.
std::optional<std::string> command_for(std::string_view repo_root);

// Stores `command`, trimmed and cut to its first 2000 characters, for `repo_root` as given
// (an empty command is an entry too) and writes the whole file back.
core::Result<> set_command(std::string_view repo_root, std::string_view command);

// The entry for exactly `repo_root` and the suggestion of the first lockfile found in that
// folder (bun, pnpm, yarn, npm, uv, poetry, pipenv, bundler, composer, mix, in that order).
SetupInfo info_for(std::string_view repo_root);

// `text` with NUL, tab, line breaks, quotes and backslashes as backslash escapes and every
// character that is not printable or that extends the previous one (combining marks, format
// characters such as bidirectional overrides) as \u{hex}, so it shows as one plain line.
std::string escape_for_display(std::string_view text);

// The whole save as the front end asks it: canonical repository folder, length limits,
// nothing to do when the command is unchanged, then the dialog and the save.
asio::awaitable<core::Result<>> save_with_approval(App& app, std::string repo_path,
                                                   std::string command);

}  // namespace zindo::desktop::worktree_setup
