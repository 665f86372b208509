// The graph's vocabulary: node kinds, edge types and directions, attempt outcomes, the node
// column list every node read selects, the node and neighbour records, and the readers that
// turn result rows into them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "kg/pg.hpp"
#include "kg/time.hpp"

namespace zindo::kg {

enum class NodeKind { Decision, Attempt, Note, Interface, File, Person, Repo };

inline constexpr std::array<std::string_view, 7> kNodeKindNames = {
    "Decision", "Attempt", "Note", "Interface", "File", "Person", "Repo"};

// Exact, case-sensitive; any text that names no other kind (unknown, older, "Note") is Note.
NodeKind node_kind_from_str(std::string_view text);
inline std::string_view to_string(NodeKind k) {
  return kNodeKindNames[static_cast<int>(k)];
}
// Decision, Attempt, Note and Interface; the others only anchor knowledge.
inline bool is_knowledge(NodeKind k) {
  return static_cast<int>(k) <= 3;
}

namespace edge {
inline constexpr std::string_view kAbout = "ABOUT";
inline constexpr std::string_view kRelatesTo = "RELATES_TO";
inline constexpr std::string_view kSupersedes = "SUPERSEDES";
inline constexpr std::string_view kInRepo = "IN_REPO";
inline constexpr std::string_view kAuthoredBy = "AUTHORED_BY";
// Direction of a node read over one of its edges: "out" when the node asked about is the
// edge's from side (the row is the edge's target), "in" when it is the to side.
inline constexpr std::string_view kOut = "out";
inline constexpr std::string_view kIn = "in";
}  // namespace edge

enum class AttemptOutcome { Success, Failure, Partial };
inline constexpr std::array<std::string_view, 3> kOutcomeNames = {"success", "failure", "partial"};
inline std::string_view to_string(AttemptOutcome o) {
  return kOutcomeNames[static_cast<int>(o)];
}

// The eleven kg_node columns of the node record, in order.
inline constexpr std::string_view kNodeCols =
    "id, kind, label, body, workspace_id, created_by_agent, created_at, updated_at, "
    "archived_at, outcome, shipped_in";
// The same list with every column written as alias.column.
std::string node_cols_prefixed(std::string_view alias);

struct KgNode {
  std::string id;  // lower-case hyphenated UUID
  NodeKind kind = NodeKind::Note;
  std::string label;
  std::optional<std::string> body;
  std::optional<std::string> workspace_id;
  std::optional<std::string> created_by_agent;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> archived_at;
  std::optional<std::string> outcome;
  std::optional<std::string> shipped_in;
};

// A node row as read, kind not yet parsed.
struct RawNode {
  std::string id;
  std::string kind;
  std::string label;
  std::optional<std::string> body;
  std::optional<std::string> workspace_id;
  std::optional<std::string> created_by_agent;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> archived_at;
  std::optional<std::string> outcome;
  std::optional<std::string> shipped_in;

  // Reads the node columns by name; fails (naming the column) on a missing column, a NULL
  // where none may be, or a value of the wrong form.
  static core::Result<RawNode> from_row(const pg::Row& row);
  KgNode into_kg_node() &&;
};

struct KgNeighbor {
  KgNode node;
  std::string edge_type;
  std::string direction;  // edge::kOut or edge::kIn
};

struct RawNeighbor {
  RawNode node;
  std::string edge_type;
  std::string direction;

  static core::Result<RawNeighbor> from_row(const pg::Row& row);
  KgNeighbor into_kg_neighbor() &&;
};

// Typed column readers shared by every row reader of the store.
core::Result<Timestamp> read_time(const pg::Row& row, std::string_view column);
core::Result<std::optional<Timestamp>> read_opt_time(const pg::Row& row, std::string_view column);

// JSON forms for the desktop: the eleven keys in record order, absent values as null.
core::OrderedJson to_json(const KgNode& node);
core::OrderedJson to_json(const KgNeighbor& neighbor);

}  // namespace zindo::kg
