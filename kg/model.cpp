/*
 * Turns result rows into node and neighbour records, and those into JSON. Reading takes two steps:
 * from_row copies the columns by name into a raw record and stops at the first one that fails,
 * then the into_ methods move the strings on and parse the kind, which cannot fail. A neighbour
 * wraps a node and reuses the node's code at both steps and again for its JSON.
 */
#include "kg/model.hpp"

namespace zindo::kg {

using core::Result;

// The position in kNodeKindNames is cast straight to the enum, so both lists must keep the same
// order: "Person" is found at 5 and becomes NodeKind::Person, while "person" matches nothing and
// becomes Note.
NodeKind node_kind_from_str(std::string_view text) {
  for (int i = 0; i < static_cast<int>(kNodeKindNames.size()); ++i) {
    if (text == kNodeKindNames[i]) return static_cast<NodeKind>(i);
  }
  return NodeKind::Note;
}

// Cuts kNodeCols at each ", ", so that list must keep exactly this separator. Alias "n" gives
// "n.id, n.kind, n.label" and so on.
std::string node_cols_prefixed(std::string_view alias) {
  std::string out;
  std::string_view rest = kNodeCols;
  while (!rest.empty()) {
    auto sep = rest.find(", ");
    if (!out.empty()) out += ", ";
    out += alias;
    out += '.';
    out += rest.substr(0, sep);
    // The last column has no separator after it: substr above took all that was left, and emptying
    // rest ends the loop.
    rest = sep == std::string_view::npos ? std::string_view{} : rest.substr(sep + 2);
  }
  return out;
}

Result<Timestamp> read_time(const pg::Row& row, std::string_view column) {
  auto text = ZTRY(row.required(column));
  auto t = parse_db_time(text);
  if (!t)
    return core::fail("error occurred while decoding column \"" + std::string(column) +
                      "\": " + t.error().message);
  return *t;
}

// Only a NULL gives an empty result; a column absent from the row is still an error. A value
// present is read again through read_time, so a malformed one gets the same message naming the
// column.
Result<std::optional<Timestamp>> read_opt_time(const pg::Row& row, std::string_view column) {
  auto text = ZTRY(row.get(column));
  if (!text) return std::optional<Timestamp>{};
  return std::optional<Timestamp>{ZTRY(read_time(row, column))};
}

Result<RawNode> RawNode::from_row(const pg::Row& row) {
  RawNode n;
  n.id = ZTRY(row.text("id"));
  n.kind = ZTRY(row.text("kind"));
  n.label = ZTRY(row.text("label"));
  n.body = ZTRY(row.opt_text("body"));
  n.workspace_id = ZTRY(row.opt_text("workspace_id"));
  n.created_by_agent = ZTRY(row.opt_text("created_by_agent"));
  n.created_at = ZTRY(read_time(row, "created_at"));
  n.updated_at = ZTRY(read_time(row, "updated_at"));
  n.archived_at = ZTRY(read_opt_time(row, "archived_at"));
  n.outcome = ZTRY(row.opt_text("outcome"));
  n.shipped_in = ZTRY(row.opt_text("shipped_in"));
  return n;
}

// Callable only on an expiring record, because its strings are moved out rather than copied.
KgNode RawNode::into_kg_node() && {
  return KgNode{std::move(id),
                node_kind_from_str(kind),
                std::move(label),
                std::move(body),
                std::move(workspace_id),
                std::move(created_by_agent),
                created_at,
                updated_at,
                archived_at,
                std::move(outcome),
                std::move(shipped_in)};
}

// The query must return the node columns under their plain names beside edge_type and direction,
// since the lookup goes by name.
Result<RawNeighbor> RawNeighbor::from_row(const pg::Row& row) {
  RawNeighbor n{ZTRY(RawNode::from_row(row)), {}, {}};
  n.edge_type = ZTRY(row.text("edge_type"));
  n.direction = ZTRY(row.text("direction"));
  return n;
}

KgNeighbor RawNeighbor::into_kg_neighbor() && {
  return KgNeighbor{std::move(node).into_kg_node(), std::move(edge_type), std::move(direction)};
}

namespace {
core::OrderedJson opt(const std::optional<std::string>& v) {
  return v ? core::OrderedJson(*v) : core::OrderedJson(nullptr);
}
}  // namespace

core::OrderedJson to_json(const KgNode& n) {
  // Keys are assigned in the order they are to appear in the output.
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = n.id;
  j["kind"] = std::string(to_string(n.kind));
  j["label"] = n.label;
  j["body"] = opt(n.body);
  j["workspace_id"] = opt(n.workspace_id);
  j["created_by_agent"] = opt(n.created_by_agent);
  j["created_at"] = format_time(n.created_at);
  j["updated_at"] = format_time(n.updated_at);
  j["archived_at"] = n.archived_at ? core::OrderedJson(format_time(*n.archived_at)) : nullptr;
  j["outcome"] = opt(n.outcome);
  j["shipped_in"] = opt(n.shipped_in);
  return j;
}

core::OrderedJson to_json(const KgNeighbor& n) {
  core::OrderedJson j = core::OrderedJson::object();
  j["node"] = to_json(n.node);
  j["edge_type"] = n.edge_type;
  j["direction"] = n.direction;
  return j;
}

}  // namespace zindo::kg
