#include "kg/events.hpp"

#include "core/log.hpp"
#include "core/util.hpp"

namespace zindo::kg {
namespace {

constexpr const char* kTarget = "zindo_kg";

constexpr const char* kInsert =
    "INSERT INTO kg_event (operation, kind, workspace_id, agent_id, person_id, org_id, team_id, "
    "node_count, grounding_hits, fact_ids, latency_ms, ok, error) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8::int, $9::int, $10::uuid[], $11::int, $12::boolean, "
    "$13)";

pg::Param opt_int(const std::optional<int32_t>& v) {
  return v ? pg::Param(static_cast<int64_t>(*v)) : pg::Param(nullptr);
}

// A PostgreSQL array literal of UUID texts. The ids are ours (read from the graph), but
// anything that is not a UUID is left out rather than allowed to shape the literal.
std::string uuid_array(const std::vector<std::string>& ids) {
  std::string out = "{";
  for (const auto& id : ids) {
    if (!core::is_uuid(id)) continue;
    if (out.size() > 1) out += ',';
    out += id;
  }
  return out + "}";
}

}  // namespace

std::string_view to_string(EventKind kind) {
  switch (kind) {
    case EventKind::Read:
      return "read";
    case EventKind::Write:
      return "write";
    case EventKind::Ground:
      return "ground";
    case EventKind::Turn:
      return "turn";
  }
  return "write";
}

void log_event(const KnowledgeGraph& kg, EventReq e) {
  pg::Param fact_ids =
      e.kind == EventKind::Ground ? pg::Param(uuid_array(e.fact_ids)) : pg::Param(nullptr);
  auto r = kg.pool().exec(
      kInsert, {e.operation, to_string(e.kind), e.workspace_id, e.agent_id, e.person_id, e.org_id,
                e.team_id, opt_int(e.node_count), opt_int(e.grounding_hits), std::move(fact_ids),
                opt_int(e.latency_ms), e.ok ? "true" : "false", e.error});
  if (!r) core::log::warn(kTarget, "kg_event log dropped: " + r.error().message);
}

}  // namespace zindo::kg
