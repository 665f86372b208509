/*
 * Mirrors one sign-in into the tenancy tables and reads back which organisation and team a person
 * belongs to. The writer goes from the organisation to the optional team to the membership row,
 * which carries the ids of the other two. Each statement borrows its own pooled connection and
 * there is no surrounding transaction, so rows written before a failure stay; calling again is
 * harmless because each insert turns into an update on conflict.
 */
#include "kg/membership.hpp"

namespace zindo::kg {

core::Result<void> mirror_membership(const KnowledgeGraph& kg, const std::string& person_id,
                                     const std::string& org_id, const std::string& org_name,
                                     const std::optional<TeamRef>& team, const std::string& role) {
  ZTRY(
      kg.pool().exec("INSERT INTO kg_org (id, name, source) VALUES ($1::uuid, $2, 'zindo-id') "
                     "ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name",
                     {org_id, org_name}));
  // Stays empty without a team, which binds NULL below and so clears a team stored earlier.
  std::optional<std::string> team_id;
  if (team) {
    ZTRY(kg.pool().exec(
        "INSERT INTO kg_team (id, org_id, name) VALUES ($1::uuid, $2::uuid, $3) "
        "ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, org_id = EXCLUDED.org_id",
        {team->id, org_id, team->name}));
    team_id = team->id;
  }
  ZTRY(
      kg.pool().exec("INSERT INTO kg_membership (person_id, org_id, team_id, role) "
                     "VALUES ($1, $2::uuid, $3::uuid, $4) ON CONFLICT (person_id, org_id) "
                     "DO UPDATE SET team_id = EXCLUDED.team_id, role = EXCLUDED.role",
                     {person_id, org_id, team_id, role}));
  return {};
}

core::Result<std::optional<std::pair<std::string, std::optional<std::string>>>>
KnowledgeGraph::primary_membership(const std::string& person_id) const {
  // Re-mirroring updates only team and role, not created_at, so it does not change which
  // membership counts as the earliest.
  auto rows =
      ZTRY(pool().exec("SELECT org_id::text AS org_id, team_id::text AS team_id FROM kg_membership "
                       "WHERE person_id = $1 ORDER BY created_at ASC LIMIT 1",
                       {person_id}));
  using Pair = std::pair<std::string, std::optional<std::string>>;
  if (rows.size() == 0) return std::optional<Pair>{};
  return std::optional<Pair>(Pair{ZTRY(rows[0].text("org_id")), ZTRY(rows[0].opt_text("team_id"))});
}

}  // namespace zindo::kg
