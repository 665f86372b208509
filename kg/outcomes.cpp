/*
 * Records shipped work and spending samples in the graph database. A new outcome is inserted first
 * and then stamped onto the Decisions about its files, while a repeated one stops at the insert.
 * Stamping and sampling are secondary: their failures inside record_outcome and
 * record_usage_snapshot are logged, not returned.
 */
#include "kg/outcomes.hpp"

#include "core/log.hpp"
#include "kg/search.hpp"
#include "kg/write.hpp"

namespace zindo::kg {
namespace {
constexpr const char* kTarget = "zindo_kg";
}

// Title "Fix login" with reference "42" gives "Fix login · 42".
std::string shipped_stamp(const std::optional<std::string>& title, const std::string& ref_id) {
  if (title && !title->empty()) return *title + " \u00b7 " + ref_id;
  return ref_id;
}

core::Result<bool> record_outcome(const KnowledgeGraph& kg, const OutcomeReq& req) {
  auto inserted = ZTRY(kg.pool().exec(
      "INSERT INTO kg_outcome (workspace_id, kind, ref_id, title) VALUES ($1, $2, $3, $4) "
      "ON CONFLICT (kind, ref_id) DO NOTHING",
      {req.workspace_id, req.kind, req.ref_id, req.title}));
  // On a conflict nothing is inserted and the count is 0, so a repeat returns before the stamping.
  if (inserted.affected() == 0) return false;
  if (req.files.empty()) return true;
  std::vector<std::string> paths;
  paths.reserve(req.files.size());
  // stamp_shipped compares paths with File labels for exact equality, so they are normalised
  // first; a direct caller must do the same.
  for (const auto& f : req.files) paths.push_back(normalize_path(f));
  if (auto r = stamp_shipped(kg, shipped_stamp(req.title, req.ref_id), paths); !r)
    core::log::warn(kTarget, "decision shipped-stamping skipped: " + r.error().message);
  return true;
}

core::Result<void> stamp_shipped(const KnowledgeGraph& kg, const std::string& stamp,
                                 const std::vector<std::string>& paths) {
  // coalesce keeps an earlier stamp, so the first outcome to reach a Decision wins. An empty path
  // list matches no File and changes nothing.
  ZTRY(
      kg.pool().exec("UPDATE kg_node d SET shipped_in = coalesce(d.shipped_in, $1) "
                     "WHERE d.kind = 'Decision' AND d.archived_at IS NULL "
                     "AND NOT EXISTS (SELECT 1 FROM kg_edge s WHERE s.to_node_id = d.id "
                     "AND s.edge_type = 'SUPERSEDES') "
                     "AND EXISTS (SELECT 1 FROM kg_edge a JOIN kg_node f ON f.id = a.to_node_id "
                     "WHERE a.from_node_id = d.id AND a.edge_type = 'ABOUT' AND f.kind = 'File' "
                     "AND f.label = ANY($2::text[]))",
                     {stamp, pg_array(paths)}));
  return {};
}

void record_usage_snapshot(const KnowledgeGraph& kg, const std::string& source,
                           const UsageSnapshot& s) {
  auto last = kg.pool().exec(
      "SELECT used_minor FROM kg_usage_snapshot WHERE source = $1 ORDER BY ts DESC LIMIT 1",
      {source});
  // If the last sample is absent or cannot be read, the new one is stored anyway.
  if (last && last->size() == 1) {
    auto used = (*last)[0].integer("used_minor");
    // Only the newest amount is compared: 500, 500, 700, 500 stores 500, 700, 500. A change of
    // limit or currency alone is not stored.
    if (used && *used == s.used_minor) return;
  }
  std::optional<std::string> limit;
  if (s.limit_minor) limit = std::to_string(*s.limit_minor);
  auto r = kg.pool().exec(
      "INSERT INTO kg_usage_snapshot (source, used_minor, limit_minor, currency, exponent) "
      "VALUES ($1, $2, $3, $4, $5)",
      {source, s.used_minor, limit, s.currency, static_cast<int>(s.exponent)});
  if (!r) core::log::warn(kTarget, "kg_usage_snapshot dropped: " + r.error().message);
}

}  // namespace zindo::kg
