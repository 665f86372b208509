/*
 * Turns stored agent sessions into a JSON answer for the front end, or into the text of a JSON or
 * CSV file. report and export_to read the sessions of a window through the database pool;
 * session_json supplies the fields shared by the report and the JSON export, while to_csv lays out
 * its own rows. export_to checks the destination before it queries or writes anything. Neither
 * report nor export_to harvests tokens, so a caller that wants current counts for running sessions
 * must await refresh_live first.
 */
#include "desktop/provenance.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "core/log.hpp"
#include "core/private_file.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"
#include "desktop/commands.hpp"

namespace zindo::desktop::provenance {

namespace {

constexpr std::string_view kLog = "zindo_desktop_lib::provenance";
using core::Json;
using core::OrderedJson;

// This text and kPrivacy go into the JSON export beside the figures; the CSV carries neither.
constexpr std::string_view kCostBasis =
    "Token counts are exact, read from the agent's own session transcript. USD is an estimate: "
    "transcripts record tokens, not money, and the rates are zindo's own table.";
constexpr std::string_view kPrivacy =
    "Records identity, placement, timing and volume for each agent session. Prompt text, agent "
    "output, file contents and diffs are never recorded; \"prompts\" is a count.";
// Names and order must match the cells built in to_csv, column for column, which the compiler does
// not check. The line is written as it stands, so a name containing a comma would need its own
// quotes.
constexpr std::string_view kCsvHeader =
    "Session,Agent,Person,Person ID,Workspace,Repository,Branch,Working directory,Own "
    "worktree,Container isolated,Agent tool,Started (UTC),Ended (UTC),Duration,Outcome,Prompts,"
    "Status changes,Last status,Input tokens,Output tokens,Cache read tokens,Cache write "
    "tokens,Total tokens,Estimated cost (USD)";

int64_t tokens_total(const AgentSession& s) {
  return s.tokens_input + s.tokens_output + s.tokens_cache_read + s.tokens_cache_write;
}

// Pads to two digits. The callers pass remainders from 0 to 59, well within the buffer.
std::string two(int64_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(v));
  return buf;
}

}  // namespace

std::string iso8601(int64_t t) {
  using namespace std::chrono;
  // Years 1 to 9999: from -62135596800 (0001-01-01) to 253402300799 (9999-12-31T23:59:59).
  if (t < -62135596800LL || t > 253402300799LL) return {};
  // Rounds down to the day, since plain division would round negative times towards zero. For t =
  // -1, (1 + 86399) / 86400 is 1, so days is -1 and secs is 86399, giving 1969-12-31T23:59:59Z.
  // The range check above also keeps -t from overflowing.
  const int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  const int64_t secs = t - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs % 3600 / 60), static_cast<long long>(secs % 60));
  return buf;
}

std::string duration_label(int64_t started_at, std::optional<int64_t> ended_at) {
  if (!ended_at) return {};
  int64_t d = *ended_at - started_at;
  // An end before the start counts as no time, shown as "0s".
  if (d < 0) d = 0;
  // From an hour up the seconds are dropped, not rounded: 7559 gives "2h 05m", as 7500 does.
  if (d >= 3600) return std::to_string(d / 3600) + "h " + two(d % 3600 / 60) + "m";
  // d is below 3600 here, so the remainder is d itself: 59 gives "59s" and 60 gives "1m 00s".
  if (d % 3600 < 60) return std::to_string(d % 60) + "s";
  return std::to_string(d / 60) + "m " + two(d % 60) + "s";
}

// Numbers skip csv_field on purpose of their sign: there a leading minus would get an apostrophe
// and turn -5 into text.
std::string csv_num(int64_t value) {
  return std::to_string(value);
}

std::string csv_field(std::string_view text) {
  std::string s;
  // A spreadsheet may run a cell that begins with one of these characters as a formula; the
  // apostrophe makes it text. It goes in before the quoting test, so it ends up inside the quotes:
  // =1,2 becomes "'=1,2".
  if (!text.empty() && (text[0] == '\t' || text[0] == '\r' || text[0] == '+' || text[0] == '-' ||
                        text[0] == '=' || text[0] == '@'))
    s = "'";
  s += text;
  if (s.find_first_of("\n\r\",") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    // A quote inside a quoted cell is written twice, the CSV way to tell it from the closing one.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string usd4(int64_t micros) {
  // Whole hundreds of micro-dollars, rounded half away from zero, in unsigned arithmetic so
  // that the most negative value has a magnitude too.
  const bool negative = micros < 0;
  // Adding 1 before the negation keeps it in range: the lowest int64_t becomes
  // 9223372036854775807, and the 1 is put back in unsigned arithmetic.
  const uint64_t magnitude =
      negative ? static_cast<uint64_t>(-(micros + 1)) + 1 : static_cast<uint64_t>(micros);
  // q counts ten-thousandths of a dollar. 1234567 gives 12346 and prints as 1.2346; 149 gives 1
  // and 150 gives 2.
  const uint64_t q = (magnitude + 50) / 100;
  char buf[40];
  // The sign depends on the rounded value as well, so -49, which rounds to 0, prints as 0.0000
  // without a minus.
  std::snprintf(buf, sizeof buf, "%s%llu.%04llu", negative && q != 0 ? "-" : "",
                static_cast<unsigned long long>(q / 10000),
                static_cast<unsigned long long>(q % 10000));
  return buf;
}

// The report sends this object as it is and to_json builds on it, so a key added or renamed here
// changes both. Keys keep the order in which they are set.
OrderedJson session_json(const AgentSession& s) {
  OrderedJson j = OrderedJson::object();
  j["id"] = s.id;
  j["pane_id"] = s.pane_id;
  j["workspace_id"] = s.workspace_id;
  j["workspace_name"] = s.workspace_name;
  j["agent_name"] = s.agent_name;
  j["agent_kind"] = s.agent_kind;
  j["person_id"] = s.person_id;
  j["person_name"] = s.person_name;
  j["repo_id"] = s.repo_id;
  j["repo_name"] = s.repo_name;
  j["cwd"] = s.cwd;
  j["branch"] = s.branch;
  j["worktree"] = s.worktree;
  j["secure"] = s.secure;
  j["transcript_ref"] = s.transcript_ref;
  j["started_at"] = s.started_at;
  // Null marks a session without an end, which a number such as 0 could not tell from a real time.
  j["ended_at"] = s.ended_at ? OrderedJson(*s.ended_at) : OrderedJson(nullptr);
  j["updated_at"] = s.updated_at;
  j["outcome"] = s.outcome;
  j["prompts"] = s.prompts;
  j["last_status"] = s.last_status;
  j["tokens_input"] = s.tokens_input;
  j["tokens_output"] = s.tokens_output;
  j["tokens_cache_read"] = s.tokens_cache_read;
  j["tokens_cache_write"] = s.tokens_cache_write;
  j["cost_usd_micros"] = s.cost_usd_micros;
  OrderedJson history = OrderedJson::array();
  for (const auto& h : s.status_history) {
    OrderedJson e = OrderedJson::object();
    e["at"] = h.at;
    e["status"] = h.status;
    history.push_back(std::move(e));
  }
  j["status_history"] = std::move(history);
  return j;
}

std::string to_json(const std::vector<AgentSession>& sessions, int64_t from, int64_t to,
                    int64_t generated_at) {
  Json list = Json::array();
  int64_t prompts = 0, tokens = 0, cost = 0;
  for (const auto& s : sessions) {
    // The sorted-key form of the report's object, plus the export's own keys.
    Json j = Json::parse(session_json(s).dump());
    j["started_at_utc"] = iso8601(s.started_at);
    j["ended_at_utc"] = s.ended_at ? Json(iso8601(*s.ended_at)) : Json(nullptr);
    j["duration"] = duration_label(s.started_at, s.ended_at);
    // The container wins: a session with both flags set is reported as "container".
    j["isolation"] = s.secure ? "container" : s.worktree ? "worktree" : "checkout";
    j["tokens_total"] = tokens_total(s);
    j["estimated_cost_usd"] = static_cast<double>(s.cost_usd_micros) / 1'000'000.0;
    list.push_back(std::move(j));
    prompts += s.prompts;
    tokens += tokens_total(s);
    // The cost is summed in whole micro-dollars and divided once at the end, so the total gathers
    // no rounding error from the single sessions.
    cost += s.cost_usd_micros;
  }
  Json doc = Json::object();
  doc["cost_basis"] = kCostBasis;
  doc["format"] = "zindo.provenance";
  doc["generated_at"] = iso8601(generated_at);
  doc["privacy"] = kPrivacy;
  // A braced list of pairs that each begin with a string becomes a JSON object, not an array of
  // arrays; the totals below rely on the same rule.
  doc["range"] = Json{{"from", iso8601(from)}, {"to", iso8601(to)}};
  doc["sessions"] = std::move(list);
  doc["totals"] = Json{{"estimated_cost_usd", static_cast<double>(cost) / 1'000'000.0},
                       {"prompts", prompts},
                       {"sessions", static_cast<int64_t>(sessions.size())},
                       {"tokens", tokens}};
  doc["version"] = 1;
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// counts runs parallel to sessions by index and holds the number of status changes. Where it is
// shorter, the missing counts are written as 0.
std::string to_csv(const std::vector<AgentSession>& sessions, const std::vector<int64_t>& counts) {
  std::string out(kCsvHeader);
  out += '\n';
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const AgentSession& s = sessions[i];
    const std::vector<std::string> cells = {
        csv_field(s.id),
        csv_field(s.agent_name),
        csv_field(s.person_name),
        csv_field(s.person_id),
        csv_field(s.workspace_name),
        csv_field(s.repo_name),
        csv_field(s.branch),
        csv_field(s.cwd),
        csv_field(s.worktree ? "yes" : "no"),
        csv_field(s.secure ? "yes" : "no"),
        csv_field(s.agent_kind),
        csv_field(iso8601(s.started_at)),
        s.ended_at ? csv_field(iso8601(*s.ended_at)) : std::string(),
        csv_field(duration_label(s.started_at, s.ended_at)),
        csv_field(s.outcome),
        csv_num(s.prompts),
        csv_num(i < counts.size() ? counts[i] : 0),
        csv_field(s.last_status),
        csv_num(s.tokens_input),
        csv_num(s.tokens_output),
        csv_num(s.tokens_cache_read),
        csv_num(s.tokens_cache_write),
        csv_num(tokens_total(s)),
        usd4(s.cost_usd_micros),
    };
    for (std::size_t c = 0; c < cells.size(); ++c) {
      if (c) out += ',';
      out += cells[c];
    }
    out += '\n';
  }
  return out;
}

core::Result<ExportPath> validate_export_path(std::string_view dest, std::string_view format) {
  // Checked first because the extension is compared with it later. A path that passes therefore
  // carries "json" or "csv" as its extension, and export_to chooses its branch by that.
  if (format != "json" && format != "csv")
    return core::fail("unknown export format '" + std::string(format) + "'");
  fs::path path{std::string(dest)};
  if (!path.is_absolute()) return core::fail("export path must be absolute");
  // Includes the dot, so a name without an extension gives "" and one ending in a dot gives ".",
  // both too short to pass. The comparison is case-sensitive: out.JSON is refused for json.
  const std::string ext = path.extension().string();
  if (ext.size() < 2 || !core::is_valid_utf8(ext) || ext.substr(1) != format)
    return core::fail("a " + std::string(format) + " export must be written to a ." +
                      std::string(format) + " file");
  std::error_code ec;
  if (!path.has_parent_path() || path.parent_path() == path ||
      !fs::is_directory(path.parent_path(), ec))
    return core::fail("the folder to export into does not exist");
  // Compares whole path components, so a file name such as a..b.json is still accepted.
  for (const auto& part : path)
    if (part == "..") return core::fail("export path must not contain '..'");
  // lstat looks at a link itself rather than its target, so a link to a regular file is refused
  // too. When lstat fails, as for a file that does not exist yet, the path passes.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return core::fail("the export path names something other than a regular file");
  return ExportPath{path, ext.substr(1)};
}

core::Result<OrderedJson> report(const core::db::Pool& pool, int64_t from, int64_t to,
                                 std::optional<int64_t> limit) {
  // A limit of 0 or less becomes 1, and one above kMaxSessions becomes kMaxSessions.
  const int64_t cap = limit ? std::clamp<int64_t>(*limit, 1, kMaxSessions) : kMaxSessions;
  // Queried with kMaxSessions rather than the caller's limit, because the totals are summed before
  // the list is cut. With 25 sessions and a limit of 10, the totals cover 25, the list holds the
  // first 10 and truncated is true.
  auto sessions = ZTRY(core::provenance::list(pool, from, to, kMaxSessions));
  int64_t prompts = 0, tokens = 0, cost = 0;
  for (const auto& s : sessions) {
    prompts += s.prompts;
    tokens += tokens_total(s);
    cost += s.cost_usd_micros;
  }
  const auto count = static_cast<int64_t>(sessions.size());
  const bool truncated = count > cap;
  if (truncated) sessions.resize(static_cast<std::size_t>(cap));
  OrderedJson list = OrderedJson::array();
  for (const auto& s : sessions) list.push_back(session_json(s));
  OrderedJson totals = OrderedJson::object();
  totals["sessions"] = count;
  totals["prompts"] = prompts;
  totals["tokens"] = tokens;
  totals["cost_usd_micros"] = cost;
  OrderedJson out = OrderedJson::object();
  out["sessions"] = std::move(list);
  out["totals"] = std::move(totals);
  out["truncated"] = truncated;
  return out;
}

core::Result<OrderedJson> export_to(const core::db::Pool& pool, int64_t from, int64_t to,
                                    std::string_view format, std::string_view dest) {
  auto target = ZTRY(validate_export_path(dest, format));
  std::string text;
  std::size_t count = 0;
  if (target.extension == "json") {
    // The JSON document includes the status histories themselves, so they are loaded with the
    // sessions; the CSV branch needs no more than their lengths.
    auto sessions = ZTRY(core::provenance::list_with_history(pool, from, to, kMaxSessions));
    count = sessions.size();
    text = to_json(sessions, from, to, core::now_epoch_seconds());
  } else {
    auto sessions = ZTRY(core::provenance::list(pool, from, to, kMaxSessions));
    std::vector<int64_t> counts;
    counts.reserve(sessions.size());
    for (const auto& s : sessions) {
      // One query for each session. A failed one counts as 0 instead of ending the export, and
      // still adds an entry, which keeps counts in step with sessions.
      auto h = core::provenance::history(pool, s.id);
      counts.push_back(h ? static_cast<int64_t>(h->size()) : 0);
    }
    count = sessions.size();
    text = to_csv(sessions, counts);
  }
  if (auto written = core::atomic_private_write(target.path, text); !written)
    return core::fail("could not write " + std::string(dest) + ": " + written.error().message);
  core::log::info(kLog, "wrote a provenance export",
                  {{"path", std::string(dest)}, {"sessions", std::to_string(count)}});
  OrderedJson out = OrderedJson::object();
  // The path is answered as the caller gave it, and bytes is the length of the encoded text, not a
  // number of characters.
  out["path"] = std::string(dest);
  out["sessions"] = count;
  out["bytes"] = text.size();
  return out;
}

asio::awaitable<void> refresh_live(App app) {
  if (!app.state) co_return;
  // The recorders are copied under the read lock, which is released at the end of the block, so
  // the slower harvest does not hold up changes to the pane map.
  std::vector<core::provenance::Recorder> recorders;
  {
    auto panes = co_await app.state->panes->read();
    for (const auto& [id, entry] : *panes)
      if (entry.recorder) recorders.push_back(entry.recorder->session);
  }
  // Capturing by reference works because this coroutine stays suspended, with recorders alive in
  // its frame, until the pool has finished the job.
  co_await app.runtime.blocking([&recorders] {
    for (const auto& r : recorders) r.harvest_tokens();
  });
}

}  // namespace zindo::desktop::provenance
