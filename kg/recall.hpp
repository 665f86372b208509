// The read side of the graph the agents' tools use: hybrid recall (full text, a keyword
// retry and a label match when that finds nothing, fused with the vector search), the walk
// along outgoing edges, a node's neighbours, the knowledge attached to a file path, and the
// one-edge links of a list of nodes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "kg/lib.hpp"
#include "kg/model.hpp"
#include "kg/requests.hpp"

namespace zindo::kg {

// One matched File node and its live neighbours (at most 24).
struct FileKnowledge {
  KgNode file;
  std::vector<KgNeighbor> neighbors;
};

// One edge seen from a node of the list given to `links_for`.
struct NodeLink {
  std::string node_id;
  std::string edge_type;
  std::string direction;           // edge::kOut when node_id is the from side
  NodeKind kind = NodeKind::Note;  // the other end's
  std::string label;               // the other end's
};

inline constexpr int64_t kQueryDefaultLimit = 10;
inline constexpr int64_t kQueryMaxLimit = 50;
inline constexpr int32_t kWalkDefaultDepth = 2;
inline constexpr int32_t kWalkMaxDepth = 5;

core::Result<std::vector<KgNode>> query(const KnowledgeGraph& kg, const QueryReq& req);
core::Result<std::vector<KgNode>> related(const KnowledgeGraph& kg, const RelatedReq& req);
core::Result<std::vector<KgNeighbor>> neighbors(const KnowledgeGraph& kg, std::string_view node_id);
// File nodes (newest first, at most 5) whose path equals the normalised path or of which one
// is a trailing run of whole path components of the other.
core::Result<std::vector<FileKnowledge>> about_file(const KnowledgeGraph& kg,
                                                    std::string_view path);
// The statement links_for sends: $1 the ids as a uuid array.
extern const std::string_view kLinksSql;
core::Result<std::vector<NodeLink>> links_for(const KnowledgeGraph& kg,
                                              const std::vector<std::string>& node_ids);

}  // namespace zindo::kg
