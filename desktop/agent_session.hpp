// Links a Codex or OpenCode pane to the agent's own session: the newest session file of the
// pane's folder that began no earlier than five minutes before a given time and is not
// excluded. Codex rollouts live under ~/.codex/sessions (their first line names the session
// and folder, at the top level or under "payload"); OpenCode sessions under
// ~/.local/share/opencode/storage/session. The walks enter linked folders but never one
// already visited, so a link loop ends; of the other entries only regular files are read, and
// only up to a bound, as the agents write these folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zindo::desktop::agent_session {

namespace fs = std::filesystem;

// Files at any depth whose name is UTF-8, begins "rollout-" and ends ".jsonl".
std::vector<fs::path> rollout_files(const fs::path& dir);
// Files at any depth whose extension is exactly "json".
std::vector<fs::path> json_files(const fs::path& dir);

// The session identifier, or none; `cmd` other than "codex" and "opencode" gives none
// without touching the disk.
std::optional<std::string> capture(const fs::path& home, std::string_view cmd, std::string_view cwd,
                                   int64_t after_ms, const std::vector<std::string>& exclude);

}  // namespace zindo::desktop::agent_session
