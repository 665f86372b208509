// The provenance recorder: one durable row per agent session in the workspace database
// (`agent_sessions`), with an append-only history of its status changes
// (`agent_session_status`). A session begins when a pane's process has started, follows the
// pane's status and prompt count, takes its token counts and cost from the agent's own
// transcript, and ends when the pane is closed or its process ends; sessions a previous run
// left open are closed as "interrupted" at the next start. No prompt text, output or file
// content is ever recorded.
//
// Every operation blocks on the database and reports nothing back: a failed write is logged
// as "could not write the provenance record" and the caller carries on.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/result.hpp"

namespace zindo::core::provenance {

// Input, output, cache-read and cache-write tokens, then the cost in micro-dollars.
using Totals = std::array<int64_t, 5>;

// What the recorder needs from other parts of the program: the checked-out branch of a
// folder, and the totals of the agent transcript a session reference names.
struct Services {
  std::function<std::optional<std::string>(const std::string& cwd)> current_branch;
  std::function<std::optional<Totals>(const std::string& transcript_ref)> transcript_totals;
};

// The facts the pane start-up hands to `begin`.
struct SessionStart {
  std::string pane_id;
  std::string workspace_id;
  std::string agent_kind;
  std::optional<std::string> agent_name;
  std::optional<std::string> person_id;
  std::optional<std::string> person_name;
  std::optional<std::string> repo_id;
  std::optional<std::string> repo_name;
  std::optional<std::filesystem::path> cwd;
  bool secure = false;
  std::vector<std::string> args;  // the agent's arguments; the transcript reference comes from them
};

// The writer of one open session. A plain value: copies refer to the same row.
class Recorder {
 public:
  Recorder(db::Pool pool, std::string id, std::string transcript_ref, Totals banked,
           std::shared_ptr<const Services> services)
      : pool_(std::move(pool)),
        id_(std::move(id)),
        transcript_ref_(std::move(transcript_ref)),
        banked_(banked),
        services_(std::move(services)) {}

  const std::string& id() const { return id_; }
  const std::string& transcript_ref() const { return transcript_ref_; }
  const Totals& banked() const { return banked_; }

  // Records a status change of the open session (last status and one history row).
  void status(std::string_view status) const;
  void count_prompt() const;
  // Copies the session's share of its transcript's totals into its row (also after the end).
  void harvest_tokens() const;
  // Ends the session; only the first finish of a session takes effect.
  void finish(std::string_view outcome, std::string_view last_status) const;

 private:
  db::Pool pool_;
  std::string id_;
  std::string transcript_ref_;
  Totals banked_;
  std::shared_ptr<const Services> services_;
};

// The value after the first "--session-id" or "--resume" when it has UUID form (either
// case); "" otherwise. Scanning stops at the first such flag.
std::string session_id_from_args(const std::vector<std::string>& args);
// The workspace's name and repository path; two empty texts when it is not listed.
std::pair<std::string, std::string> workspace_facts(const db::Pool& pool,
                                                    std::string_view workspace_id);
// The token and cost sums of every session that continued the transcript `ref`.
Result<Totals> tokens_banked(const db::Pool& pool, std::string_view ref);

// Inserts the session's row; none when that fails (logged).
std::optional<Recorder> begin(const db::Pool& pool, const SessionStart& start,
                              std::shared_ptr<const Services> services);

// Closes every session still open from an earlier run at its last update, as "interrupted".
void close_orphans(const db::Pool& pool);

// The read side: one session row, with its status history when asked for.
struct StatusChange {
  std::string status;
  int64_t at = 0;
};
struct AgentSession {
  std::string id, pane_id, workspace_id, workspace_name, agent_name, agent_kind, person_id,
      person_name, repo_id, repo_name, cwd, branch;
  bool worktree = false;
  bool secure = false;
  std::string transcript_ref;
  int64_t started_at = 0;
  std::optional<int64_t> ended_at;
  int64_t updated_at = 0;
  std::string outcome, last_status;
  int64_t prompts = 0, tokens_input = 0, tokens_output = 0, tokens_cache_read = 0,
          tokens_cache_write = 0, cost_usd_micros = 0;
  std::vector<StatusChange> status_history;
};

// The sessions that overlap [from, to): started before `to` and not ended before `from`,
// newest start first, at most `limit`.
Result<std::vector<AgentSession>> list(const db::Pool& pool, int64_t from, int64_t to,
                                       int64_t limit);
// A session's status changes, oldest first.
Result<std::vector<StatusChange>> history(const db::Pool& pool, std::string_view session_id);
// `list` with every session's history filled in; the first failure fails the call.
Result<std::vector<AgentSession>> list_with_history(const db::Pool& pool, int64_t from, int64_t to,
                                                    int64_t limit);

// Logs "could not write the provenance record" with the error.
void warn(std::string_view error);

}  // namespace zindo::core::provenance
