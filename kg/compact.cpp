/*
 * Archives knowledge nodes, lists those worth shortening, swaps a body for a summary and undoes
 * that swap. The three operations on a named node first turn the reference into an id, limited to
 * the knowledge kinds, and answer with an empty optional when nothing matches. Compacting and
 * restoring touch both kg_node and kg_node_snapshot, so they run inside in_transaction; forgetting
 * is a single UPDATE and needs none. compact pushes a snapshot and raises the level, and restore
 * pops one and lowers it.
 */
#include "kg/compact.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.hpp"
#include "kg/model.hpp"
#include "kg/requests.hpp"
#include "kg/write.hpp"

namespace zindo::kg {

using core::Result;

namespace {

constexpr NodeKind kKnowledge[] = {NodeKind::Decision, NodeKind::Attempt, NodeKind::Note,
                                   NodeKind::Interface};

// Runs `body` inside a transaction on one pooled connection and commits when it succeeds
// with a value worth keeping; on an error or an empty result nothing is committed (the lease
// rolls an open transaction back when it goes home).
template <typename T, typename F>
Result<std::optional<T>> in_transaction(const KnowledgeGraph& kg, F&& body) {
  // BEGIN, the body's statements and COMMIT must share this connection. A body that went through
  // kg.pool() instead would run outside the transaction.
  auto conn = ZTRY(kg.pool().acquire());
  ZTRY(conn->exec("BEGIN"));
  auto out = body(*conn);
  // The result of this ROLLBACK is ignored so that the caller gets the body's own error and not a
  // later one.
  if (!out) {
    (void)conn->exec("ROLLBACK");
    return std::unexpected(out.error());
  }
  if (!*out) {
    ZTRY(conn->exec("ROLLBACK"));
    return out;
  }
  ZTRY(conn->exec("COMMIT"));
  return out;
}

}  // namespace

Result<std::optional<std::string>> forget(const KnowledgeGraph& kg, std::string_view reference,
                                          const std::optional<std::string>& reason) {
  auto id = ZTRY(resolve_ref(kg, reference, kKnowledge));
  if (!id) return std::optional<std::string>{};
  // The archived_at test is repeated here because the node may be archived between the lookup and
  // this statement; then no row returns and the answer is none. Without a reason the body stays as
  // it is. With one, coalesce matters, since NULL joined to text is NULL in SQL: a missing body
  // and the reason "moved" still give "[forgotten: moved]" after two line breaks.
  auto rows = ZTRY(kg.pool().exec(
      "UPDATE kg_node SET archived_at = now(), body = CASE WHEN $2::text IS NULL THEN body "
      "ELSE coalesce(body, '') || E'\\n\\n[forgotten: ' || $2::text || ']' END "
      "WHERE id = $1::uuid AND archived_at IS NULL RETURNING label",
      {*id, reason}));
  if (rows.size() == 0) return std::optional<std::string>{};
  return std::optional<std::string>{ZTRY(rows[0].text("label"))};
}

Result<std::vector<CompactionCandidate>> compaction_candidates(
    const KnowledgeGraph& kg, const std::optional<std::string>& workspace_id, int64_t limit) {
  // Out-of-range limits are pulled in, not refused: 0 becomes 1 and 500 becomes 50.
  limit = std::clamp<int64_t>(limit, 1, 50);
  // The kinds travel as a PostgreSQL array literal that has to name the same kinds as kKnowledge,
  // or this would offer nodes that compact cannot resolve. A NULL workspace switches the workspace
  // condition off.
  auto rows = ZTRY(kg.pool().exec(
      "SELECT n.id, n.kind, n.label, n.body, length(n.body)::int AS length, n.updated_at "
      "FROM kg_node n WHERE n.kind = ANY($1::text[]) "
      "AND n.archived_at IS NULL AND n.compaction_level = 0 AND n.body IS NOT NULL "
      "AND length(n.body) >= $2::int "
      "AND n.updated_at < now() - make_interval(days => $3::int) "
      "AND ($4::text IS NULL OR n.workspace_id = $4 OR n.workspace_id = 'global') "
      "AND NOT EXISTS (SELECT 1 FROM kg_edge e WHERE e.to_node_id = n.id "
      "AND e.edge_type = 'SUPERSEDES') "
      "ORDER BY length(n.body) DESC LIMIT $5",
      {"{Decision,Attempt,Note,Interface}", kCandidateMinChars, kCandidateMinAgeDays, workspace_id,
       limit}));
  std::vector<CompactionCandidate> out;
  for (int i = 0; i < rows.size(); ++i) {
    auto r = rows[i];
    out.push_back(CompactionCandidate{
        ZTRY(r.text("id")), ZTRY(r.text("kind")), ZTRY(r.text("label")), ZTRY(r.text("body")),
        static_cast<int32_t>(ZTRY(r.integer("length"))), ZTRY(read_time(r, "updated_at"))});
  }
  return out;
}

Result<std::optional<CompactionResult>> compact(const KnowledgeGraph& kg,
                                                std::string_view reference,
                                                std::string_view summary) {
  // Trimming comes first, so a summary of nothing but white space is refused before any query
  // runs.
  std::string_view trimmed = core::trim_white_space(summary);
  if (trimmed.empty()) return core::fail("refusing to compact to an empty body");
  auto id = ZTRY(resolve_ref(kg, reference, kKnowledge));
  if (!id) return std::optional<CompactionResult>{};

  return in_transaction<CompactionResult>(
      kg, [&](pg::Connection& c) -> Result<std::optional<CompactionResult>> {
        // FOR UPDATE holds the row until the transaction ends. Under PostgreSQL's default
        // isolation, a second compaction of the same node waits here, then reads the raised level
        // and is refused below.
        auto rows =
            ZTRY(c.exec("SELECT label, body, compaction_level FROM kg_node "
                        "WHERE id = $1::uuid AND archived_at IS NULL FOR UPDATE",
                        {*id}));
        if (rows.size() == 0) return std::optional<CompactionResult>{};
        auto label = ZTRY(rows[0].text("label"));
        auto body = ZTRY(rows[0].opt_text("body"));
        auto level = ZTRY(rows[0].integer("compaction_level"));
        if (level > 0)
          return core::fail(fmt::format(
              "\"{}\" has already been compacted — summarizing a summary drifts further from "
              "what was actually said with nothing to show for it. kg.restore puts the "
              "original back if this one lost something.",
              label));
        auto old_bytes = static_cast<int32_t>(body ? body->size() : 0);
        // Sizes are bytes, and the fraction is cut off: an old body of 1001 bytes allows 750. A
        // missing or empty body allows 0, so no summary can pass, as the trimmed text has at least
        // one byte.
        auto allowed = std::max<int64_t>(0, static_cast<int64_t>(old_bytes * 0.75));
        auto new_bytes = static_cast<int32_t>(trimmed.size());
        if (new_bytes > allowed)
          return core::fail(fmt::format(
              "summary saves too little to be worth a level of remove: {} bytes against {} — "
              "needs to be {} or under. Summarize harder, or leave it alone.",
              new_bytes, old_bytes, allowed));
        // Saving the old text and replacing it commit together, so a failure in either statement
        // leaves the node with its old body and no stray snapshot.
        ZTRY(
            c.exec("INSERT INTO kg_node_snapshot (node_id, compaction_level, label, body) "
                   "VALUES ($1::uuid, $2::int, $3, $4)",
                   {*id, level, label, body}));
        ZTRY(
            c.exec("UPDATE kg_node SET body = $2, compaction_level = compaction_level + 1, "
                   "compacted_at = now(), original_bytes = coalesce(original_bytes, $3::int) "
                   "WHERE id = $1::uuid",
                   {*id, std::string(trimmed), old_bytes}));
        return std::optional<CompactionResult>{
            CompactionResult{label, static_cast<int32_t>(level + 1), old_bytes, new_bytes}};
      });
}

Result<std::optional<std::string>> restore(const KnowledgeGraph& kg, std::string_view reference) {
  auto id = ZTRY(resolve_ref(kg, reference, kKnowledge));
  if (!id) return std::optional<std::string>{};
  return in_transaction<std::string>(
      kg, [&](pg::Connection& c) -> Result<std::optional<std::string>> {
        // The highest level is the latest compaction; created_at decides between snapshots of
        // equal level.
        auto snaps =
            ZTRY(c.exec("SELECT id, label, body FROM kg_node_snapshot WHERE node_id = $1::uuid "
                        "ORDER BY compaction_level DESC, created_at DESC LIMIT 1",
                        {*id}));
        if (snaps.size() == 0) return std::optional<std::string>{};
        auto snap_id = ZTRY(snaps[0].text("id"));
        auto label = ZTRY(snaps[0].text("label"));
        auto body = ZTRY(snaps[0].opt_text("body"));
        // The right-hand sides all see the row as it was before the update. From level 1 the node
        // returns to 0 and loses its compaction marks; from level 2 it would go to 1 and keep
        // them. The label is put back as well, replacing the present one.
        ZTRY(c.exec(
            "UPDATE kg_node SET label = $2, body = $3, "
            "compaction_level = greatest(compaction_level - 1, 0), "
            "compacted_at = CASE WHEN compaction_level - 1 <= 0 THEN NULL ELSE compacted_at END, "
            "original_bytes = CASE WHEN compaction_level - 1 <= 0 THEN NULL "
            "ELSE original_bytes END WHERE id = $1::uuid",
            {*id, label, body}));
        // Removing the used snapshot makes a further restore reach for an older one, or answer
        // none.
        ZTRY(c.exec("DELETE FROM kg_node_snapshot WHERE id = $1::uuid", {snap_id}));
        return std::optional<std::string>{label};
      });
}

}  // namespace zindo::kg
