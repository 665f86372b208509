// The context-window meter: for each agent session the front end names, finds the session's
// transcript (Claude Code's, else Grok's), reads the last completed turn near its end and
// reports the tokens it carried against the window of the model that answered. Results are
// remembered per session until the transcript's time or size changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zindo::desktop::claude_context {

// 36 bytes, "-" at 8, 13, 18 and 23, hexadecimal digits elsewhere.
bool is_session_id(std::string_view id);

// The session's Claude Code transcript: <projects>/<entry>/<id>.jsonl, else one level deeper
// inside the entries whose name begins with "zindo-secure".
std::optional<std::filesystem::path> find_transcript(std::string_view session_id);

struct Turn {
  std::string model;
  std::uint64_t used = 0;
  std::string cwd;
};
// The last qualifying assistant turn of a Claude Code transcript's text.
std::optional<Turn> last_turn(std::string_view text);

// Modification time in milliseconds and size, or nothing.
std::optional<std::pair<std::uint64_t, std::uint64_t>> mtime_len(const std::filesystem::path& p);
// The file's last 512 KiB (whole when `whole`) as text, its first, cut line dropped.
std::optional<std::string> read_tail(const std::filesystem::path& p, std::uint64_t size,
                                     bool whole);

// The `claude_context_usage` reply for the requested ids.
core::OrderedJson usage(const std::vector<std::string>& session_ids);
// The `claude_session_exists` answer.
bool session_exists(std::string_view session_id);

}  // namespace zindo::desktop::claude_context
