// Claude Code's token use, read from the transcripts it writes as JSON Lines files under
// ~/.claude/projects: the line parser with its price table, and the totals of one
// transcript that the provenance recorder copies into a session's row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/provenance.hpp"

namespace zindo::desktop::claude_code_usage {

// One counted usage line of a transcript.
struct Entry {
  std::optional<std::string> key;  // message id ":" requestId, when both are strings
  std::optional<int64_t> timestamp_ms;
  std::optional<std::string> session;
  std::optional<std::string> cwd;
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
  double cost = 0;  // US dollars
};

struct Price {
  std::string_view prefix;
  double input;  // US dollars per million tokens
  double output;
};
// The rows by model-name prefix, first match wins; other models cost 3 and 15.
const std::vector<Price>& prices();

// The usage lines of one transcript in file order; empty when it cannot be opened. Reading
// stops at the first line that is not UTF-8.
std::vector<Entry> parse_file(const std::filesystem::path& path);

// Input, output, cache-read and cache-write tokens and the cost in micro-dollars over the
// transcript's lines, a repeated message key counting once. Five zeros for a missing file.
core::provenance::Totals transcript_totals(const std::filesystem::path& path);

}  // namespace zindo::desktop::claude_code_usage
