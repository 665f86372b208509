// Claude Code's local token and cost meter: finds the transcripts Claude Code writes under
// ~/.claude/projects, parses their usage lines and prices them by model, keeps each file's
// parsed lines until the file changes, and totals them overall, per spend window, or for one
// transcript.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zindo::desktop::claude_code_usage {

// One counted usage line of a transcript.
struct Entry {
  std::optional<std::string> key;  // message id ":" requestId
  std::optional<std::int64_t> timestamp_ms;
  std::optional<std::string> session;
  std::optional<std::string> cwd;
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t cache_read = 0;
  std::int64_t cache_write = 0;
  double cost = 0;
};

struct Price {
  std::string_view prefix;
  double input;
  double output;
};
// Dollars per million tokens, first matching model-name prefix wins.
extern const Price kPrices[9];

// ~/.claude/projects when it is a directory.
std::optional<std::filesystem::path> projects_dir();
// Appends the *.jsonl regular files found in `dir` and up to `depth` - 1 levels below it;
// symbolic links are not followed.
void walk(const std::filesystem::path& dir, int depth, std::vector<std::filesystem::path>& out);
// The usage lines of one transcript; reading stops at the first line that is not UTF-8.
std::vector<Entry> parse_file(const std::filesystem::path& path);
// Milliseconds since the epoch of an RFC 3339 date and time with offset.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

struct Totals {
  std::int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
  double cost = 0;
};
// Totals over all transcripts, duplicates counted once; the `claude_code_usage` reply.
core::OrderedJson aggregate(const std::filesystem::path& projects);
// Spend since each start time (at most eight are used), per session.
core::OrderedJson spend_windows(const std::filesystem::path& projects,
                                const std::vector<std::int64_t>& since_ms);

struct TranscriptTotals {
  std::int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
  std::int64_t cost_micro_usd = 0;
};
// One transcript's totals, duplicates counted once; zeros when it cannot be read.
TranscriptTotals transcript_totals(const std::filesystem::path& path);

// Milliseconds since the epoch now, 0 before it.
std::int64_t now_ms();
// A JSON number, or null when not finite.
core::OrderedJson number(double v);

}  // namespace zindo::desktop::claude_code_usage
