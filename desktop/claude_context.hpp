// Where a Claude Code session's transcript lies: a file named after the session under one
// of the project folders in ~/.claude/projects, or one level deeper inside the folders of
// secure workspaces ("zindo-secure…").
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zindo::desktop::claude_context {

std::optional<std::filesystem::path> find_transcript(std::string_view session_id);

}  // namespace zindo::desktop::claude_context
