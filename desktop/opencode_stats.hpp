// OpenCode's statistics: the number of sessions in OpenCode's own database and their summed
// cost and tokens, read through the system's sqlite3 program opened read-only.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace zindo::desktop::opencode_stats {

// <XDG_DATA_HOME or ~/.local/share>/opencode/opencode.db when something is there.
std::optional<std::filesystem::path> db_path();
// The reply for the tool's trimmed output ("n|cost|in|out|reasoning|read|write"), or nothing
// when it does not fit.
std::optional<core::OrderedJson> parse(std::string_view output);
// The reply when OpenCode's figures cannot be had.
core::OrderedJson unavailable();
// Runs the query; the error only when sqlite3 could not be started.
core::Result<core::OrderedJson> stats(const std::filesystem::path& sqlite3 = "/usr/bin/sqlite3");

}  // namespace zindo::desktop::opencode_stats
