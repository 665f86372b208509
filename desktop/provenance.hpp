// The provenance report and export: the agent sessions of a time window with their totals
// for the front end, and the same sessions with their status histories written to a file
// the user chose, as the JSON document "zindo.provenance" version 1 or a CSV table of 24
// columns. Both first bring the token counts of the live sessions up to date.
//
// The export path must be absolute, end in the format's extension and lie in an existing
// folder; it may not climb with "..", and only a regular file (never a link, folder or
// device) is replaced. A new file is owner-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/provenance.hpp"
#include "core/result.hpp"
#include "desktop/state.hpp"

namespace zindo::desktop::provenance {

namespace fs = std::filesystem;
using core::provenance::AgentSession;

inline constexpr int64_t kMaxSessions = 50000;

// "%Y-%m-%dT%H:%M:%SZ" in UTC; "" outside the years 1 to 9999.
std::string iso8601(int64_t epoch_seconds);
// "7s", "3m 09s", "2h 05m"; "" while running.
std::string duration_label(int64_t started_at, std::optional<int64_t> ended_at);
std::string csv_num(int64_t value);
// A CSV cell: formula-like text gets a leading apostrophe, then quoting where needed.
std::string csv_field(std::string_view text);
// Micro-dollars with exactly four decimals, rounded half away from zero.
std::string usd4(int64_t micros);

// The session as the report gives it (27 keys, in order).
core::OrderedJson session_json(const AgentSession& s);
std::string to_json(const std::vector<AgentSession>& sessions, int64_t from, int64_t to,
                    int64_t generated_at);
std::string to_csv(const std::vector<AgentSession>& sessions, const std::vector<int64_t>& counts);

struct ExportPath {
  fs::path path;
  std::string extension;
};
core::Result<ExportPath> validate_export_path(std::string_view dest, std::string_view format);

// {sessions, totals, truncated}: at most `limit` (1 to 50000; absent 50000) newest sessions,
// totals over every session of the window.
core::Result<core::OrderedJson> report(const core::db::Pool& pool, int64_t from, int64_t to,
                                       std::optional<int64_t> limit);
// Writes the export and answers {path, sessions, bytes}.
core::Result<core::OrderedJson> export_to(const core::db::Pool& pool, int64_t from, int64_t to,
                                          std::string_view format, std::string_view dest);

// Harvests the tokens of every live pane's session, one after another.
asio::awaitable<void> refresh_live(App app);

}  // namespace zindo::desktop::provenance
