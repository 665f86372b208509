// The desktop's read views of a graph: a workspace's counts and latest item, a filtered and
// optionally searched node list (recency-ranked full text fused with the vector search), and
// the subgraph of a workspace's most recent nodes with their person and repository anchors
// and the edges among them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "kg/lib.hpp"
#include "kg/model.hpp"

namespace zindo::kg {

struct GraphStats {
  int64_t total = 0;
  int64_t decisions = 0;
  int64_t attempts = 0;
  int64_t files = 0;
  int64_t notes = 0;  // Note and Interface
  int64_t contributors = 0;
  std::optional<KgNode> latest;
};

struct KgEdge {
  std::string from;
  std::string to;
  std::string edge_type;
};

struct Subgraph {
  std::vector<KgNode> nodes;
  std::vector<KgEdge> edges;
};

inline constexpr int64_t kListDefaultLimit = 100;
inline constexpr int64_t kListMaxLimit = 500;
inline constexpr int64_t kSubgraphDefaultLimit = 200;
inline constexpr int64_t kSubgraphMaxLimit = 400;

// Live nodes counted by kind (the workspace matched exactly; none: every workspace).
core::Result<GraphStats> workspace_stats(const KnowledgeGraph& kg,
                                         const std::optional<std::string>& workspace_id);
// Live nodes of the workspace and of "global", newest first; with a non-blank query, the
// full-text matches fused with the nearest embedded nodes. The limit is clamped to 1..500.
core::Result<std::vector<KgNode>> list_nodes(const KnowledgeGraph& kg,
                                             const std::optional<std::string>& workspace_id,
                                             const std::optional<std::string>& kind,
                                             const std::optional<std::string>& query,
                                             int64_t limit);
// The most recent live nodes (limit clamped to 1..400), then their Person and Repo anchors,
// and every edge between two nodes of that list.
core::Result<Subgraph> subgraph(const KnowledgeGraph& kg,
                                const std::optional<std::string>& workspace_id, int64_t limit);

core::OrderedJson to_json(const GraphStats& stats);
core::OrderedJson to_json(const KgEdge& edge);
core::OrderedJson to_json(const Subgraph& graph);

}  // namespace zindo::kg
