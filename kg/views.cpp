/*
 * Serves the read operations over the graph and turns their results into JSON. Node lists come
 * from a full-text query and, when there is search text and an embedding for it, a
 * nearest-neighbour query whose rows are fused with the first. The subgraph builds on that list,
 * then adds anchors and edges with further queries. Failures are graded: the main queries return
 * their error, while the contributor count, the vector search and the anchors merely leave their
 * part out.
 */
#include "kg/views.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <unordered_set>

#include "core/text.hpp"
#include "kg/embed.hpp"
#include "kg/requests.hpp"
#include "kg/search.hpp"

namespace zindo::kg {
namespace {

using core::Result;

// Zero and negative limits become 1, so LIMIT never gets a negative number, which PostgreSQL
// rejects.
int64_t clamp(int64_t v, int64_t hi) {
  return std::clamp<int64_t>(v, 1, hi);
}

// The shared conditions of the list's two queries: $1 workspace (also "global"), $2 kind.
constexpr std::string_view kListWhere =
    "($1::text IS NULL OR workspace_id = $1 OR workspace_id = 'global') "
    "AND ($2::text IS NULL OR kind = $2) AND archived_at IS NULL";

// A null text switches the match off, which makes this the plain recency list as well. Matches are
// ordered by update time, not by how well they match.
Result<std::vector<RawNode>> text_list(const KnowledgeGraph& kg,
                                       const std::optional<std::string>& workspace_id,
                                       const std::optional<std::string>& kind,
                                       const std::optional<std::string>& text, int64_t limit) {
  auto statement = [](std::string_view doc) {
    return fmt::format(
        "SELECT {} FROM kg_node WHERE {} AND ($3::text IS NULL OR {} @@ "
        "plainto_tsquery('english', $3)) ORDER BY updated_at DESC LIMIT $4",
        kNodeCols, kListWhere, doc);
  };
  // The stored document where the graph has it (see KnowledgeGraph::has_stored_fts).
  static const std::string stored = statement("fts");
  // Without coalesce a null body would make the whole concatenation null, and a node with a
  // matching label would be missed.
  static const std::string built =
      statement("to_tsvector('english', coalesce(label,'') || ' ' || coalesce(body,''))");
  const std::string& sql = ZTRY(kg.has_stored_fts()) ? stored : built;
  auto rows = ZTRY(kg.pool().exec(sql, {workspace_id, kind, text, limit}));
  return read_nodes(rows);
}

Result<std::vector<RawNode>> vector_list(const KnowledgeGraph& kg,
                                         const std::optional<std::string>& workspace_id,
                                         const std::optional<std::string>& kind,
                                         const embed::Vector& v, int64_t limit) {
  // Rows come nearest first by pgvector's cosine distance; a node not embedded yet has no distance
  // and is left to the text query.
  static const std::string sql = fmt::format(
      "SELECT {} FROM kg_node WHERE embedding IS NOT NULL AND {} "
      "ORDER BY embedding <=> $3::vector LIMIT $4",
      kNodeCols, kListWhere);
  auto rows = ZTRY(kg.pool().exec(sql, {workspace_id, kind, embed::to_pgvector(v), limit}));
  return read_nodes(rows);
}

std::vector<KgNode> into_nodes(std::vector<RawNode> raw) {
  std::vector<KgNode> out;
  out.reserve(raw.size());
  for (auto& r : raw) out.push_back(std::move(r).into_kg_node());
  return out;
}

}  // namespace

Result<GraphStats> workspace_stats(const KnowledgeGraph& kg,
                                   const std::optional<std::string>& workspace_id) {
  GraphStats s;
  auto counts =
      ZTRY(kg.pool().exec("SELECT kind, count(*) AS n FROM kg_node WHERE archived_at IS NULL "
                          "AND ($1::text IS NULL OR workspace_id = $1) GROUP BY kind",
                          {workspace_id}));
  for (int i = 0; i < counts.size(); ++i) {
    std::string kind = ZTRY(counts[i].text("kind"));
    int64_t n = ZTRY(counts[i].integer("n"));
    // The total takes in kinds that have no counter of their own. Rows of Decision 3, Note 2,
    // Interface 1 and Person 4 give total 10, decisions 3 and notes 3.
    s.total += n;
    if (kind == "Decision") s.decisions = n;
    if (kind == "Attempt") s.attempts = n;
    if (kind == "File") s.files = n;
    // Two groups feed this counter, so it adds; the others get one row per kind from GROUP BY and
    // can assign.
    if (kind == "Note" || kind == "Interface") s.notes += n;
  }
  // No ZTRY here: if this query fails the count stays 0 and the other figures are still returned.
  auto contributors = kg.pool().exec(
      "SELECT count(DISTINCT created_by_agent) AS n FROM kg_node WHERE archived_at IS NULL "
      "AND ($1::text IS NULL OR workspace_id = $1) AND created_by_agent <> '' "
      "AND kind IN ('Decision', 'Attempt', 'Note', 'Interface')",
      {workspace_id});
  if (contributors && contributors->size() == 1) {
    if (auto n = (*contributors)[0].integer("n")) s.contributors = *n;
  }
  // Person and Repo nodes are kept out, so refreshing an anchor's updated_at does not make it the
  // latest item.
  static const std::string latest_sql = fmt::format(
      "SELECT {} FROM kg_node WHERE archived_at IS NULL AND ($1::text IS NULL OR "
      "workspace_id = $1) AND kind IN ('Decision', 'Attempt', 'File', 'Note', 'Interface') "
      "ORDER BY updated_at DESC LIMIT 1",
      kNodeCols);
  auto latest = ZTRY(kg.pool().exec(latest_sql, {workspace_id}));
  if (latest.size() == 1) s.latest = ZTRY(RawNode::from_row(latest[0])).into_kg_node();
  return s;
}

Result<std::vector<KgNode>> list_nodes(const KnowledgeGraph& kg,
                                       const std::optional<std::string>& workspace_id,
                                       const std::optional<std::string>& kind,
                                       const std::optional<std::string>& query, int64_t limit) {
  int64_t n = clamp(limit, kListMaxLimit);
  // A blank query is treated as no query: text stays null and the vector search is skipped.
  std::optional<std::string> text;
  if (query) {
    std::string_view t = core::trim_white_space(*query);
    if (!t.empty()) text = std::string(t);
  }
  auto by_text = ZTRY(text_list(kg, workspace_id, kind, text, n));
  if (!text) return into_nodes(std::move(by_text));
  // Cut to 1000 characters, checked for 384 dimensions; none while the model is not ready.
  auto v = embed::try_embed(*text);
  if (!v) return into_nodes(std::move(by_text));
  // A failed vector search counts as an empty ranking, so the text matches still go through the
  // fusion.
  auto by_vector = vector_list(kg, workspace_id, kind, *v, n);
  std::vector<RawNode> near = by_vector ? std::move(*by_vector) : std::vector<RawNode>{};
  return into_nodes(fuse_by_rrf(std::move(by_text), std::move(near), static_cast<size_t>(n)));
}

Result<Subgraph> subgraph(const KnowledgeGraph& kg, const std::optional<std::string>& workspace_id,
                          int64_t limit) {
  Subgraph g;
  g.nodes = ZTRY(
      list_nodes(kg, workspace_id, std::nullopt, std::nullopt, clamp(limit, kSubgraphMaxLimit)));
  if (g.nodes.empty()) return g;
  // Ids already in the list. With no kind filter it can hold Person or Repo nodes itself, and the
  // anchors must not add them twice.
  std::unordered_set<std::string> seen;
  std::vector<std::string> listed;
  for (const auto& n : g.nodes) {
    seen.insert(n.id);
    listed.push_back(n.id);
  }
  static const std::string anchors_sql = fmt::format(
      "SELECT DISTINCT {} FROM kg_node n JOIN kg_edge e ON e.to_node_id = n.id "
      "WHERE n.kind IN ('Person', 'Repo') AND n.archived_at IS NULL "
      "AND e.from_node_id = ANY($1::uuid[])",
      node_cols_prefixed("n"));
  // Anchors come on top of the limit, so the result can hold more nodes than were asked for.
  if (auto rows = kg.pool().exec(anchors_sql, {pg_array(listed)})) {
    if (auto anchors = read_nodes(*rows)) {
      for (auto& a : *anchors) {
        if (!seen.insert(a.id).second) continue;
        g.nodes.push_back(std::move(a).into_kg_node());
      }
    }
  }
  // Collected again now that the anchors are in, because an edge needs both ends in this list;
  // otherwise the links to anchors would be lost.
  std::vector<std::string> all;
  all.reserve(g.nodes.size());
  for (const auto& n : g.nodes) all.push_back(n.id);
  auto edges =
      ZTRY(kg.pool().exec("SELECT from_node_id, to_node_id, edge_type FROM kg_edge "
                          "WHERE from_node_id = ANY($1::uuid[]) AND to_node_id = ANY($1::uuid[])",
                          {pg_array(all)}));
  g.edges.reserve(edges.size());
  for (int i = 0; i < edges.size(); ++i) {
    g.edges.push_back({ZTRY(edges[i].text("from_node_id")), ZTRY(edges[i].text("to_node_id")),
                       ZTRY(edges[i].text("edge_type"))});
  }
  return g;
}

core::OrderedJson to_json(const GraphStats& s) {
  core::OrderedJson j = core::OrderedJson::object();
  j["total"] = s.total;
  j["decisions"] = s.decisions;
  j["attempts"] = s.attempts;
  j["files"] = s.files;
  j["notes"] = s.notes;
  j["contributors"] = s.contributors;
  j["latest"] = s.latest ? to_json(*s.latest) : core::OrderedJson(nullptr);
  return j;
}

core::OrderedJson to_json(const KgEdge& e) {
  core::OrderedJson j = core::OrderedJson::object();
  j["from"] = e.from;
  j["to"] = e.to;
  j["edge_type"] = e.edge_type;
  return j;
}

core::OrderedJson to_json(const Subgraph& g) {
  core::OrderedJson j = core::OrderedJson::object();
  // Set before the loop so that an empty graph gives [] rather than leaving the key out.
  j["nodes"] = core::OrderedJson::array();
  for (const auto& n : g.nodes) j["nodes"].push_back(to_json(n));
  j["edges"] = core::OrderedJson::array();
  for (const auto& e : g.edges) j["edges"].push_back(to_json(e));
  return j;
}

}  // namespace zindo::kg
