/*
 * Asks sqlite3 for one row of totals over the session table and turns it into a JSON reply. stats
 * takes the file from db_path, runs the query and gives the trimmed output to parse. A missing
 * database, a failing exit status or a row that doesn't parse leads to the unavailable reply,
 * which has the same keys in the same order. Nothing is cached, so each call with a database
 * present starts a new process.
 */
#include "desktop/opencode_stats.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"
#include "desktop/grok_context.hpp"

namespace zindo::desktop::opencode_stats {

namespace fs = std::filesystem;

namespace {

// SUM over no rows is NULL, which would print as an empty field and fail to parse; COALESCE makes
// an empty table a valid row of zeros.
constexpr const char* kQuery =
    "SELECT COUNT(*), COALESCE(SUM(cost),0), COALESCE(SUM(tokens_input),0), "
    "COALESCE(SUM(tokens_output),0), COALESCE(SUM(tokens_reasoning),0), "
    "COALESCE(SUM(tokens_cache_read),0), COALESCE(SUM(tokens_cache_write),0) FROM session;";

// Same order as the query's token columns: parse stores field 2 + i under key i.
constexpr const char* kTokenKeys[] = {"tokens_input", "tokens_output", "tokens_reasoning",
                                      "tokens_cache_read", "tokens_cache_write"};

// from_chars takes no leading plus, so one is dropped, and a second is refused. The whole text
// must be used up: "12x", "1.5" and an overflowing number give nothing.
std::optional<std::int64_t> integer(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::int64_t now_ms() {
  return std::max<std::int64_t>(0, core::now_epoch_millis());
}

}  // namespace

std::optional<fs::path> db_path() {
  std::string base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An unset, empty or non-UTF-8 value falls back to the home directory.
  if (xdg && *xdg && core::is_valid_utf8(xdg)) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base =
        (home && core::is_valid_utf8(home) ? std::string(home) : std::string()) + "/.local/share";
  }
  fs::path p = base + "/opencode/opencode.db";
  std::error_code ec;
  if (!fs::exists(p, ec)) return std::nullopt;
  return p;
}

std::optional<core::OrderedJson> parse(std::string_view output) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (true) {
    std::size_t bar = output.find('|', pos);
    pieces.push_back(output.substr(pos, bar == std::string_view::npos ? output.npos : bar - pos));
    if (bar == std::string_view::npos) break;
    pos = bar + 1;
  }
  // Fields beyond the seventh are ignored.
  if (pieces.size() < 7) return std::nullopt;
  auto sessions = integer(pieces[0]);
  auto cost = decimal(pieces[1]);
  if (!sessions || !cost) return std::nullopt;
  core::OrderedJson j;
  j["available"] = true;
  j["sessions"] = *sessions;
  // from_chars also reads "inf" and "nan", which JSON can't hold, so they become null.
  j["cost"] = std::isfinite(*cost) ? core::OrderedJson(*cost) : core::OrderedJson(nullptr);
  for (int i = 0; i < 5; ++i) {
    auto v = integer(pieces[2 + i]);
    if (!v) return std::nullopt;
    j[kTokenKeys[i]] = *v;
  }
  j["fetched_at_ms"] = now_ms();
  return j;
}

core::OrderedJson unavailable() {
  core::OrderedJson j;
  j["available"] = false;
  j["sessions"] = 0;
  j["cost"] = 0.0;
  for (const char* k : kTokenKeys) j[k] = 0;
  j["fetched_at_ms"] = now_ms();
  return j;
}

core::Result<core::OrderedJson> stats(const fs::path& sqlite3) {
  auto db = db_path();
  if (!db) return unavailable();
  core::process::Options opts;
  opts.stdin_bytes = "";
  auto run = core::process::run({sqlite3.string(), "-readonly", db->string(), kQuery}, opts);
  if (!run) return core::fail("sqlite3 failed: " + run.error().message);
  if (!run->success()) return unavailable();
  // Trimming takes off the newline after the last number, which integer would otherwise refuse.
  auto parsed = parse(core::trim_ascii(core::utf8_lossy(run->out)));
  return parsed ? std::move(*parsed) : unavailable();
}

}  // namespace zindo::desktop::opencode_stats
