/*
 * Keeps one row per agent session in `agent_sessions`, and its status changes in
 * `agent_session_status`. `begin` inserts the row and answers a Recorder that carries the row's
 * id, the transcript reference and the totals already banked for that transcript; its later calls
 * find the row by that id. A NULL `ended_at` marks a session as open: status, prompt and end
 * updates require it, while `harvest_tokens` does not. `close_orphans` ends every open row, so it
 * has to run before this run's first `begin`. The read functions turn rows back into AgentSession
 * values.
 */
#include "core/provenance.hpp"

#include <sqlite3.h>

#include "core/log.hpp"
#include "core/util.hpp"
#include "core/workspace.hpp"

namespace zindo::core::provenance {

namespace {

constexpr std::string_view kLog = "zindo_core::provenance";
namespace fs = std::filesystem;

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 36 bytes, hyphens at 8, 13, 18 and 23, hexadecimal digits of either case elsewhere.
bool uuid_form(std::string_view s) {
  // Only the 8-4-4-4-12 shape counts; the version and variant digits are not looked at.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!hex_digit(s[i])) {
      return false;
    }
  }
  return true;
}

// Answers the path as valid UTF-8: a valid path is returned unchanged, otherwise sequences that do
// not decode are replaced by U+FFFD.
std::string lossy(const fs::path& p) {
  const std::string& raw = p.native();
  if (is_valid_utf8(raw)) return raw;
  std::string out;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t start = pos;
    // The loop relies on `utf8_next` moving `pos` forward for a bad sequence too; otherwise it
    // would never end.
    if (utf8_next(raw, pos))
      out.append(raw, start, pos - start);
    else
      out += "\xEF\xBF\xBD";
  }
  return out;
}

// Runs one statement and answers the number of rows it changed.
Result<int> change(const db::Pool& pool, std::string_view sql,
                   const std::function<void(db::Statement&)>& bind) {
  auto conn = ZTRY(pool.get());
  auto st = ZTRY(conn->prepare(sql));
  bind(st);
  ZTRY(st.run());
  // SQLite keeps this count per connection, so it is read from the connection that ran the
  // statement, while that one is still held.
  return sqlite3_changes(conn->raw());
}

}  // namespace

void warn(std::string_view error) {
  log::warn(kLog, "could not write the provenance record", {{"error", std::string(error)}});
}

std::string session_id_from_args(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--session-id" && args[i] != "--resume") continue;
    // A flag that comes last, or whose value is not a UUID, ends the search: `--resume x
    // --session-id <uuid>` gives "". The joined form `--session-id=<uuid>` is not recognised.
    if (i + 1 < args.size() && uuid_form(args[i + 1])) return args[i + 1];
    return {};
  }
  return {};
}

std::pair<std::string, std::string> workspace_facts(const db::Pool& pool,
                                                    std::string_view workspace_id) {
  auto list = workspace::WorkspaceManager(pool).list();
  // A list that cannot be read looks to the caller just like an unknown workspace.
  if (!list) return {};
  for (const auto& w : *list)
    if (w.id == workspace_id) return {w.name, w.repo_path};
  return {};
}

Result<Totals> tokens_banked(const db::Pool& pool, std::string_view ref) {
  auto conn = ZTRY(pool.get());
  // An aggregate without GROUP BY yields one row even when no session matches. SUM is NULL then,
  // and COALESCE makes it 0. The columns follow the order of Totals.
  auto st = ZTRY(conn->prepare(
      "SELECT COALESCE(SUM(tokens_input), 0), COALESCE(SUM(tokens_output), 0), "
      "COALESCE(SUM(tokens_cache_read), 0), COALESCE(SUM(tokens_cache_write), 0), "
      "COALESCE(SUM(cost_usd_micros), 0) FROM agent_sessions WHERE transcript_ref = ?1"));
  st.bind(1, ref);
  Totals t{};
  if (ZTRY(st.step()))
    for (int i = 0; i < 5; ++i) t[static_cast<std::size_t>(i)] = st.int64(i);
  return t;
}

// Only a failed insert prevents a Recorder. A branch, workspace or banked total that cannot be
// found falls back to an empty text or zeros, so the session is still recorded.
std::optional<Recorder> begin(const db::Pool& pool, const SessionStart& start,
                              std::shared_ptr<const Services> services) {
  const std::string ref = session_id_from_args(start.args);
  const int64_t started = now_epoch_seconds();
  const std::string cwd = start.cwd ? lossy(*start.cwd) : std::string();
  std::string branch;
  if (!cwd.empty() && services && services->current_branch)
    branch = services->current_branch(cwd).value_or(std::string());
  auto [workspace_name, repo_path] = workspace_facts(pool, start.workspace_id);
  bool worktree = false;
  if (start.cwd && !repo_path.empty()) {
    // With an error code, `fs::canonical` reports a repository path that no longer exists instead
    // of throwing; `worktree` then stays false.
    std::error_code ec;
    fs::path repo = fs::canonical(fs::path(repo_path), ec);
    if (!ec) worktree = repo != *start.cwd;
  }
  const std::string id = uuid_v4();
  Totals banked{};
  // Read before this session has any counts of its own, so that `harvest_tokens` subtracts only
  // what earlier sessions took. Without a reference there is nothing to sum.
  if (!ref.empty()) banked = tokens_banked(pool, ref).value_or(Totals{});

  // `?16` fills both `started_at` and `updated_at`, so a session that never gets an update still
  // has a time at which `close_orphans` can end it.
  auto inserted = change(
      pool,
      "INSERT INTO agent_sessions (id, pane_id, workspace_id, workspace_name, agent_name, "
      "agent_kind, person_id, person_name, repo_id, repo_name, cwd, branch, worktree, secure, "
      "transcript_ref, started_at, ended_at, updated_at, outcome, prompts, last_status, "
      "tokens_input, tokens_output, tokens_cache_read, tokens_cache_write, cost_usd_micros) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, NULL, ?16, "
      "'running', 0, 'idle', 0, 0, 0, 0, 0)",
      [&](db::Statement& st) {
        st.bind(1, id);
        st.bind(2, start.pane_id);
        st.bind(3, start.workspace_id);
        st.bind(4, workspace_name);
        st.bind(5, start.agent_name.value_or(""));
        st.bind(6, start.agent_kind);
        st.bind(7, start.person_id.value_or(""));
        st.bind(8, start.person_name.value_or(""));
        st.bind(9, start.repo_id.value_or(""));
        st.bind(10, start.repo_name.value_or(""));
        st.bind(11, cwd);
        st.bind(12, branch);
        st.bind(13, worktree ? 1 : 0);
        st.bind(14, start.secure ? 1 : 0);
        st.bind(15, ref);
        st.bind(16, started);
      });
  if (!inserted) {
    warn(inserted.error().message);
    return std::nullopt;
  }
  return Recorder(pool, id, ref, banked, std::move(services));
}

void Recorder::status(std::string_view status) const {
  const int64_t now = now_epoch_seconds();
  auto conn = pool_.get();
  if (!conn) return warn(conn.error().message);
  // The row and its history entry change in one transaction and share one timestamp, so
  // `last_status` and the newest entry agree.
  auto done = (*conn)->transaction([&](db::Connection& c) -> Result<> {
    auto up =
        ZTRY(c.prepare("UPDATE agent_sessions SET last_status = ?1, updated_at = ?2 "
                       "WHERE id = ?3 AND ended_at IS NULL"));
    up.bind(1, status).bind(2, now).bind(3, id_);
    ZTRY(up.run());
    // No changed row means the session has already ended. A late status is dropped without an
    // error and leaves no history entry.
    if (sqlite3_changes(c.raw()) == 0) return {};
    auto ins = ZTRY(
        c.prepare("INSERT INTO agent_session_status (session_id, at, status) VALUES (?1, ?2, ?3)"));
    ins.bind(1, id_).bind(2, now).bind(3, status);
    return ins.run();
  });
  if (!done) warn(done.error().message);
}

// The addition happens inside the statement, so copies of a Recorder counting at the same time
// lose no prompt.
void Recorder::count_prompt() const {
  auto r = change(pool_,
                  "UPDATE agent_sessions SET prompts = prompts + 1, updated_at = ?1 "
                  "WHERE id = ?2 AND ended_at IS NULL",
                  [&](db::Statement& st) { st.bind(1, now_epoch_seconds()).bind(2, id_); });
  if (!r) warn(r.error().message);
}

void Recorder::harvest_tokens() const {
  if (!uuid_form(transcript_ref_) || !services_ || !services_->transcript_totals) return;
  auto totals = services_->transcript_totals(transcript_ref_);
  if (!totals) return;
  Totals share{};
  // Transcript totals cover all sessions that continued it. With 1000 input tokens banked and 1500
  // in the transcript, this session's share is 500; with only 800 in the transcript it is 0, never
  // negative.
  for (std::size_t i = 0; i < share.size(); ++i)
    share[i] = std::max<int64_t>(0, (*totals)[i] - banked_[i]);
  // The share overwrites the columns instead of being added, so harvesting again does not count
  // twice. `updated_at` is left alone.
  auto r = change(pool_,
                  "UPDATE agent_sessions SET tokens_input = ?1, tokens_output = ?2, "
                  "tokens_cache_read = ?3, tokens_cache_write = ?4, cost_usd_micros = ?5 "
                  "WHERE id = ?6",
                  [&](db::Statement& st) {
                    for (int i = 0; i < 5; ++i) st.bind(i + 1, share[static_cast<std::size_t>(i)]);
                    st.bind(6, id_);
                  });
  if (!r) warn(r.error().message);
}

void Recorder::finish(std::string_view outcome, std::string_view last_status) const {
  // Harvesting comes first, so a row that reads as ended already has its final counts if the
  // harvest succeeded. A failed harvest does not keep the session from ending, and a repeated
  // finish still refreshes the counts.
  harvest_tokens();
  const int64_t now = now_epoch_seconds();
  auto r = change(pool_,
                  "UPDATE agent_sessions SET ended_at = ?1, updated_at = ?1, outcome = ?2, "
                  "last_status = ?3 WHERE id = ?4 AND ended_at IS NULL",
                  [&](db::Statement& st) {
                    st.bind(1, now).bind(2, outcome).bind(3, last_status).bind(4, id_);
                  });
  if (!r) warn(r.error().message);
}

void close_orphans(const db::Pool& pool) {
  // The end is the last recorded sign of life: a session started at 100 whose last prompt came at
  // 160 ends at 160, not at the time of this call.
  auto r = change(pool,
                  "UPDATE agent_sessions SET ended_at = updated_at, outcome = 'interrupted' "
                  "WHERE ended_at IS NULL",
                  [](db::Statement&) {});
  if (!r) return warn(r.error().message);
  if (*r > 0)
    log::info(kLog, "closed provenance sessions left open by a previous run",
              {{"sessions", std::to_string(*r)}});
}

Result<std::vector<AgentSession>> list(const db::Pool& pool, int64_t from, int64_t to,
                                       int64_t limit) {
  auto conn = ZTRY(pool.get());
  auto st = ZTRY(conn->prepare(
      "SELECT id, pane_id, workspace_id, workspace_name, agent_name, agent_kind, person_id, "
      "person_name, repo_id, repo_name, cwd, branch, worktree, secure, transcript_ref, "
      "started_at, ended_at, updated_at, outcome, prompts, last_status, tokens_input, "
      "tokens_output, tokens_cache_read, tokens_cache_write, cost_usd_micros "
      "FROM agent_sessions WHERE started_at < ?1 AND (ended_at IS NULL OR ended_at >= ?2) "
      "ORDER BY started_at DESC LIMIT ?3"));
  // `to` is bound first, since `?1` limits the start. For [100, 200), a session that ended at 100
  // is included and one that started at 200 is not. SQLite takes a negative limit as no limit.
  st.bind(1, to).bind(2, from).bind(3, limit);
  std::vector<AgentSession> out;
  while (ZTRY(st.step())) {
    AgentSession s;
    // `c` walks the columns in SELECT order, so a column added or moved in the query needs the
    // same change in the reads below.
    int c = 0;
    for (std::string* field :
         {&s.id, &s.pane_id, &s.workspace_id, &s.workspace_name, &s.agent_name, &s.agent_kind,
          &s.person_id, &s.person_name, &s.repo_id, &s.repo_name, &s.cwd, &s.branch})
      *field = st.text(c++);
    s.worktree = st.int64(c++) != 0;
    s.secure = st.int64(c++) != 0;
    s.transcript_ref = st.text(c++);
    s.started_at = st.int64(c++);
    // Stays empty for a session that is still open.
    s.ended_at = st.opt_int64(c++);
    s.updated_at = st.int64(c++);
    s.outcome = st.text(c++);
    s.prompts = st.int64(c++);
    s.last_status = st.text(c++);
    for (int64_t* field : {&s.tokens_input, &s.tokens_output, &s.tokens_cache_read,
                           &s.tokens_cache_write, &s.cost_usd_micros})
      *field = st.int64(c++);
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<StatusChange>> history(const db::Pool& pool, std::string_view session_id) {
  auto conn = ZTRY(pool.get());
  // Several changes can fall in the same second; `rowid` then keeps them in the order they were
  // inserted. An unknown session gives an empty list, not an error.
  auto st =
      ZTRY(conn->prepare("SELECT status, at FROM agent_session_status WHERE session_id = ?1 ORDER "
                         "BY at ASC, rowid ASC"));
  st.bind(1, session_id);
  std::vector<StatusChange> out;
  while (ZTRY(st.step())) out.push_back({st.text(0), st.int64(1)});
  return out;
}

Result<std::vector<AgentSession>> list_with_history(const db::Pool& pool, int64_t from, int64_t to,
                                                    int64_t limit) {
  auto sessions = ZTRY(list(pool, from, to, limit));
  // Runs one query per session on top of the list, so 50 sessions take 51; `limit` bounds the
  // cost.
  for (auto& s : sessions) s.status_history = ZTRY(history(pool, s.id));
  return sessions;
}

}  // namespace zindo::core::provenance
