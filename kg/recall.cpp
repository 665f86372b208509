/*
 * Reads nodes and edges through the connection pool and converts the rows to the graph's own
 * types. SQL texts are formatted once, on first use, and values travel as bound parameters, so
 * placeholder numbers and parameter order must be changed together. A failed statement ends the
 * call with its error, except in the vector half of the hybrid search, which is optional.
 * `about_file` builds on `neighbors`; the other entry points stand alone.
 */
#include "kg/recall.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "kg/embed.hpp"
#include "kg/search.hpp"
#include "kg/write.hpp"

namespace zindo::kg {

using core::Result;

namespace {

// Last text stage of `query`. A blank text gives the pattern '%%', which matches every label, so
// the newest nodes passing the filter come back.
Result<std::vector<RawNode>> label_fallback(const KnowledgeGraph& kg, const SearchFilter& filter,
                                            std::string_view text, int64_t limit) {
  // The text is not escaped for ILIKE: a '%' or '_' typed into a question acts as a
  // wildcard here, which only widens a search that found nothing else.
  static const std::string sql = fmt::format(
      "SELECT {} FROM kg_node n WHERE {} AND n.label ILIKE '%' || $4 || '%' "
      "ORDER BY n.updated_at DESC LIMIT $5",
      node_cols_prefixed("n"), kSearchFilterSql);
  // The filter's values fill $1 to $3, so the text must be appended as $4 and the limit as $5.
  auto params = search_filter_params(filter);
  params.emplace_back(std::string(core::trim_white_space(text)));
  params.emplace_back(limit);
  auto rows = ZTRY(kg.pool().exec(sql, params));
  return read_nodes(rows);
}

}  // namespace

Result<std::vector<KgNode>> query(const KnowledgeGraph& kg, const QueryReq& req) {
  int64_t limit = req.limit ? std::min(*req.limit, kQueryMaxLimit) : kQueryDefaultLimit;
  SearchFilter filter;
  // An absent scope also differs from "all", so the workspace filter is dropped only on explicit
  // request or when no workspace is given.
  if (req.scope != "all" && req.workspace_id && !req.workspace_id->empty())
    filter.workspace_id = req.workspace_id;
  filter.kind = req.kind;
  filter.include_superseded = req.include_superseded;

  auto text = ZTRY(query_fts(kg, filter, req.query, limit));
  // Each looser text stage runs only when the one before found nothing, so loose matches never
  // dilute good ones.
  if (text.empty()) {
    auto any = keywords_any(req.query, 8);
    if (!any.empty()) text = ZTRY(query_fts(kg, filter, any, limit));
  }
  if (text.empty()) text = ZTRY(label_fallback(kg, filter, req.query, limit));

  std::vector<RawNode> vec;
  // Without an embedding, or when the vector search fails, `vec` stays empty and the text results
  // are still returned.
  if (auto v = embed::try_embed(core::trim_white_space(req.query))) {
    if (auto found = query_vector(kg, filter, *v, limit)) vec = std::move(*found);
  }
  auto fused = fuse_by_rrf(std::move(text), std::move(vec),
                           static_cast<size_t>(std::max<int64_t>(0, limit)));
  std::vector<KgNode> out;
  out.reserve(fused.size());
  for (auto& n : fused) out.push_back(std::move(n).into_kg_node());
  return out;
}

Result<std::vector<KgNode>> related(const KnowledgeGraph& kg, const RelatedReq& req) {
  int32_t depth = req.depth ? std::min(*req.depth, kWalkMaxDepth) : kWalkDefaultDepth;
  // The depth bound is what ends the walk on a cycle, as UNION ALL keeps repeated nodes; DISTINCT
  // then merges them. With depth 2, the first hop has depth 1 and is extended (1 < 2), the second
  // is not (2 < 2). Direct targets are returned even for depth 0, and a cycle can return the start
  // node.
  static const std::string any_edge = fmt::format(
      "WITH RECURSIVE reachable(node_id, depth) AS ("
      "SELECT to_node_id, 1 FROM kg_edge WHERE from_node_id = $1::uuid "
      "UNION ALL SELECT e.to_node_id, r.depth + 1 FROM kg_edge e "
      "JOIN reachable r ON e.from_node_id = r.node_id WHERE r.depth < $2::int) "
      "SELECT DISTINCT {} FROM kg_node n JOIN reachable r ON n.id = r.node_id",
      node_cols_prefixed("n"));
  static const std::string one_edge = fmt::format(
      "WITH RECURSIVE reachable(node_id, depth) AS ("
      "SELECT to_node_id, 1 FROM kg_edge WHERE from_node_id = $1::uuid AND edge_type = $2 "
      "UNION ALL SELECT e.to_node_id, r.depth + 1 FROM kg_edge e "
      "JOIN reachable r ON e.from_node_id = r.node_id "
      "WHERE e.edge_type = $2 AND r.depth < $3::int) "
      "SELECT DISTINCT {} FROM kg_node n JOIN reachable r ON n.id = r.node_id",
      node_cols_prefixed("n"));
  // Depth is $3 when an edge type is given, but $2 without one.
  auto rows = req.edge_type ? ZTRY(kg.pool().exec(one_edge, {req.node_id, *req.edge_type, depth}))
                            : ZTRY(kg.pool().exec(any_edge, {req.node_id, depth}));
  auto raw = ZTRY(read_nodes(rows));
  std::vector<KgNode> out;
  for (auto& n : raw) out.push_back(std::move(n).into_kg_node());
  return out;
}

Result<std::vector<KgNeighbor>> neighbors(const KnowledgeGraph& kg, std::string_view node_id) {
  // Rows stand for edges, not distinct nodes: two edges to one node give two rows, and a self-loop
  // appears as both 'out' and 'in'.
  static const std::string sql = fmt::format(
      "SELECT {0}, e.edge_type, 'out' AS direction FROM kg_edge e "
      "JOIN kg_node n ON n.id = e.to_node_id WHERE e.from_node_id = $1::uuid "
      "UNION ALL SELECT {0}, e.edge_type, 'in' AS direction FROM kg_edge e "
      "JOIN kg_node n ON n.id = e.from_node_id WHERE e.to_node_id = $1::uuid",
      node_cols_prefixed("n"));
  auto rows = ZTRY(kg.pool().exec(sql, {std::string(node_id)}));
  std::vector<KgNeighbor> out;
  out.reserve(rows.size());
  for (int i = 0; i < rows.size(); ++i)
    out.push_back(ZTRY(RawNeighbor::from_row(rows[i])).into_kg_neighbor());
  return out;
}

Result<std::vector<FileKnowledge>> about_file(const KnowledgeGraph& kg, std::string_view path) {
  std::string p = normalize_path(path);
  if (p.empty()) return std::vector<FileKnowledge>{};
  // The slash in the patterns keeps matches on component borders: "src/a.cpp" finds
  // "/repo/src/a.cpp" and "a.cpp", but not "/repo/xsrc/a.cpp".
  static const std::string sql = fmt::format(
      "SELECT {} FROM kg_node WHERE kind = 'File' AND (label = $1 OR label LIKE '%/' || $1 "
      "OR $1 LIKE '%/' || label) ORDER BY created_at DESC LIMIT 5",
      kNodeCols);
  auto rows = ZTRY(kg.pool().exec(sql, {p}));
  auto files = ZTRY(read_nodes(rows));
  std::vector<FileKnowledge> out;
  for (auto& f : files) {
    FileKnowledge fk{std::move(f).into_kg_node(), {}};
    for (auto& nb : ZTRY(neighbors(kg, fk.file.id))) {
      // Archived neighbours are skipped before the size test, so they don't use up the 24 places.
      if (nb.node.archived_at) continue;
      fk.neighbors.push_back(std::move(nb));
      if (fk.neighbors.size() == 24) break;
    }
    out.push_back(std::move(fk));
  }
  return out;
}

// An edge whose two ends are both listed gives two rows, one per end. The second SELECT needs no
// aliases because a UNION takes its column names from the first.
const std::string_view kLinksSql =
    "SELECT e.from_node_id AS node_id, e.edge_type, 'out' AS direction, n.kind, n.label "
    "FROM kg_edge e JOIN kg_node n ON n.id = e.to_node_id "
    "WHERE e.from_node_id = ANY($1::uuid[]) "
    "UNION ALL SELECT e.to_node_id, e.edge_type, 'in', n.kind, n.label "
    "FROM kg_edge e JOIN kg_node n ON n.id = e.from_node_id "
    "WHERE e.to_node_id = ANY($1::uuid[])";

Result<std::vector<NodeLink>> links_for(const KnowledgeGraph& kg,
                                        const std::vector<std::string>& node_ids) {
  if (node_ids.empty()) return std::vector<NodeLink>{};
  auto rows = ZTRY(kg.pool().exec(kLinksSql, {pg_array(node_ids)}));
  std::vector<NodeLink> out;
  out.reserve(rows.size());
  for (int i = 0; i < rows.size(); ++i) {
    auto r = rows[i];
    out.push_back(NodeLink{ZTRY(r.text("node_id")), ZTRY(r.text("edge_type")),
                           ZTRY(r.text("direction")), node_kind_from_str(ZTRY(r.text("kind"))),
                           ZTRY(r.text("label"))});
  }
  return out;
}

}  // namespace zindo::kg
