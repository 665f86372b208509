// Per-repository setup commands (installing dependencies in a fresh worktree), kept in
// worktree_setup.json in the shared data directory as {"commands": {repository root: command}}.
// Every operation on the file holds one process-wide lock from the load to its end.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zindo::desktop::worktree_setup {

// The stored commands of `file`; empty when it is missing, unreadable, not UTF-8 or not a
// valid document (a repeated "commands" member or a command that is not text included).
std::map<std::string, std::string> load(const std::filesystem::path& file);

// The command stored for exactly `repo_root` (compared byte for byte), trimmed; none when
// there is no entry or it is blank.
std::optional<std::string> command_for(std::string_view repo_root);

}  // namespace zindo::desktop::worktree_setup
