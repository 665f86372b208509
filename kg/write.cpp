/*
 * Stores knowledge nodes and ties them to the rest of the graph. The tool entry points turn a
 * request into fields; write_and_anchor then writes the node, links what it supersedes and anchors
 * it to repository, files, author and related nodes. The write comes first because the links need
 * the node's id. The functions ending in _in do the work on a Session, and the public functions of
 * similar name open a Session and delegate to them. The node write reports its errors, while
 * anchoring is best effort and skips what fails.
 */
#include "kg/write.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <initializer_list>

namespace zindo::kg {
namespace {

using core::Result;

constexpr size_t kMaxWikilinks = 8;
// Measured in bytes, so a title with non-ASCII characters reaches the limit sooner. A longer one
// is skipped and does not use up one of the 8 places.
constexpr size_t kMaxWikilinkBytes = 120;

constexpr NodeKind kKnowledgeKinds[] = {NodeKind::Decision, NodeKind::Attempt, NodeKind::Note,
                                        NodeKind::Interface};
constexpr NodeKind kDecisionKind[] = {NodeKind::Decision};

// The update by title: the newest live node of that kind, label (any case) and workspace
// that nothing supersedes, found and changed in one statement.
const std::string& update_by_title_sql() {
  // IS NOT DISTINCT FROM lets a null workspace match a null one, which = would not. The body is
  // replaced even by null, while a null agent keeps the earlier one. A superseded node is passed
  // over, so writing its title again inserts a fresh node unless another live one carries it.
  static const std::string sql =
      "WITH hit AS (SELECT n.id FROM kg_node n WHERE n.kind = $1 AND lower(n.label) = "
      "lower($2) AND n.workspace_id IS NOT DISTINCT FROM $3 AND n.archived_at IS NULL AND "
      "NOT EXISTS (SELECT 1 FROM kg_edge e WHERE e.to_node_id = n.id AND e.edge_type = "
      "'SUPERSEDES') ORDER BY n.updated_at DESC LIMIT 1) "
      "UPDATE kg_node SET body = $4, updated_at = now(), created_by_agent = "
      "coalesce($5, kg_node.created_by_agent) FROM hit WHERE kg_node.id = hit.id RETURNING " +
      node_cols_prefixed("kg_node");
  return sql;
}

const std::string& insert_sql() {
  static const std::string sql =
      "INSERT INTO kg_node (kind, label, body, outcome, workspace_id, created_by_agent, org_id, "
      "team_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING " +
      std::string(kNodeCols);
  return sql;
}

// A PostgreSQL text array of kind names (our own constants, never outside text).
std::string kind_array(std::span<const NodeKind> kinds) {
  // An empty span gives "{}", which resolve_in reads as no restriction on kind. The length test
  // puts a comma before each name but the first.
  std::string out = "{";
  for (auto k : kinds) {
    if (out.size() > 1) out += ',';
    out += to_string(k);
  }
  return out + "}";
}

// The fragment with LIKE's special characters matched literally.
std::string like_escape(std::string_view text) {
  // The backslash is ILIKE's default escape, so it must be escaped too. 50%_a becomes 50\%\_a.
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

bool given(const std::optional<std::string>& v) {
  return v && !v->empty();
}

// The statements of one operation share one pooled connection, taken at the first
// statement and given back at the end: a write with its anchors costs one acquire (and its
// health check) instead of one per statement. Each statement still stands on its own.
class Session {
 public:
  explicit Session(const KnowledgeGraph& kg) : kg_(kg) {}
  const KnowledgeGraph& graph() const { return kg_; }
  Result<pg::Rows> exec(std::string_view sql, std::initializer_list<pg::Param> params) {
    // If acquire fails the error returns before emplace, leaving lease_ empty, and the next
    // statement tries again.
    if (!lease_) lease_.emplace(ZTRY(kg_.pool().acquire()));
    return (*lease_)->exec(sql, params);
  }

 private:
  const KnowledgeGraph& kg_;
  std::optional<pg::Lease> lease_;
};

Result<std::optional<std::string>> resolve_in(Session& db, std::string_view reference,
                                              std::span<const NodeKind> kinds);
Result<void> link_in(Session& db, const std::string& from, const std::string& to,
                     std::string_view edge_type);
Result<std::string> upsert_anchor_in(Session& db, NodeKind kind, const std::string& anchor_key,
                                     const std::string& label);
Result<WriteResult> write_in(Session& db, const KnowledgeFields& f);
void anchor_in(Session& db, const std::string& node_id,
               const std::optional<std::string>& workspace_id,
               const std::optional<std::string>& body, std::span<const std::string> files,
               std::span<const std::string> relates_to, const Identity& who);

// One File node per normalised path; a new one is embedded by its path.
Result<std::string> upsert_file(Session& db, const std::string& path,
                                const std::optional<std::string>& workspace_id) {
  // A conflict returns no row, and the select below then looks for the existing node. That lookup
  // goes by label alone, so a path already known keeps the workspace it was first stored with.
  auto rows =
      ZTRY(db.exec("INSERT INTO kg_node (kind, label, workspace_id) VALUES ('File', $1, $2) "
                   "ON CONFLICT DO NOTHING RETURNING id",
                   {path, workspace_id}));
  if (rows.size() > 0) {
    auto id = ZTRY(rows[0].text("id"));
    db.graph().spawn_embed(id, path, std::nullopt);
    return id;
  }
  rows = ZTRY(db.exec("SELECT id FROM kg_node WHERE kind = 'File' AND label = $1 LIMIT 1", {path}));
  if (rows.size() == 0)
    return core::fail("no rows returned by a query that expected to return at least one row");
  return rows[0].text("id");
}

// Links `node_id` to what `reference` resolves to among the knowledge kinds, unless that is
// the node itself.
void relate(Session& db, const std::string& node_id, std::string_view reference) {
  // A failed lookup, no match and a failed insert all end quietly, so a bad reference does not
  // turn a stored node into an error.
  auto target = resolve_in(db, reference, kKnowledgeKinds);
  if (!target || !*target || **target == node_id) return;
  (void)link_in(db, node_id, **target, edge::kRelatesTo);
}

// The node written by a tool, then its supersedes link, then its anchors.
Result<WriteResult> write_and_anchor(const KnowledgeGraph& kg, const KnowledgeFields& fields,
                                     const std::optional<std::string>& supersedes,
                                     std::span<const NodeKind> superseded_kinds, const Identity& id,
                                     std::span<const std::string> files,
                                     std::span<const std::string> relates_to) {
  Session db(kg);
  auto written = ZTRY(write_in(db, fields));
  if (supersedes) {
    auto old = ZTRY(resolve_in(db, *supersedes, superseded_kinds));
    // An update in place can make the superseded reference resolve to the node just written. A
    // SUPERSEDES edge to itself would hide that node from update_by_title_sql, and the next write
    // of the title would insert a copy.
    if (old && *old != written.node.id) (void)link_in(db, written.node.id, *old, edge::kSupersedes);
  }
  anchor_in(db, written.node.id, fields.workspace_id, written.node.body, files, relates_to, id);
  return written;
}

KnowledgeFields fields_of(NodeKind kind, const std::string& label,
                          const std::optional<std::string>& body, const Identity& id,
                          bool by_title) {
  KnowledgeFields f;
  f.kind = kind;
  f.label = label;
  f.body = body;
  f.workspace_id = id.workspace_id;
  f.created_by_agent = id.agent_id;
  f.org_id = id.org_id;
  f.team_id = id.team_id;
  f.identify_by_title = by_title;
  return f;
}

// With identify_by_title the update is tried first, and the insert runs if it hit nothing. Writing
// a decision labelled Use WAL and then one labelled use wal in the same workspace gives one node,
// with updated false and then true.
Result<WriteResult> write_in(Session& db, const KnowledgeFields& f) {
  std::string kind(to_string(f.kind));
  std::optional<pg::Rows> rows;
  bool updated = false;
  if (f.identify_by_title) {
    rows = ZTRY(db.exec(update_by_title_sql(),
                        {kind, f.label, f.workspace_id, f.body, f.created_by_agent}));
    updated = rows->size() > 0;
  }
  if (!updated) {
    rows = ZTRY(db.exec(insert_sql(), {kind, f.label, f.body, f.outcome, f.workspace_id,
                                       f.created_by_agent, f.org_id, f.team_id}));
    if (rows->size() == 0) return core::fail("the inserted node was not returned");
  }
  auto node = ZTRY(RawNode::from_row((*rows)[0])).into_kg_node();
  // Runs after an update too, since the embedding must follow the new body.
  db.graph().spawn_embed(node.id, node.label, node.body);
  return WriteResult{std::move(node), updated};
}

void anchor_in(Session& db, const std::string& node_id,
               const std::optional<std::string>& workspace_id,
               const std::optional<std::string>& body, std::span<const std::string> files,
               std::span<const std::string> relates_to, const Identity& who) {
  // Set once the repository anchor exists, which is why that step comes before the files: each
  // file is linked to it as well.
  std::optional<std::string> repo;
  if (given(who.repo_key)) {
    auto anchor = upsert_anchor_in(db, NodeKind::Repo, *who.repo_key,
                                   given(who.repo_name) ? *who.repo_name : *who.repo_key);
    if (anchor) {
      (void)link_in(db, node_id, *anchor, edge::kInRepo);
      repo = std::move(*anchor);
    }
  }
  for (const auto& entry : files) {
    // Normalising first makes ./src/a.cpp and src/a.cpp/ the same label; an entry that comes out
    // empty is skipped.
    std::string path = normalize_path(entry);
    if (path.empty()) continue;
    auto file = upsert_file(db, path, workspace_id);
    if (!file) continue;
    (void)link_in(db, node_id, *file, edge::kAbout);
    if (repo) (void)link_in(db, *file, *repo, edge::kInRepo);
  }
  if (given(who.person_id)) {
    auto anchor = upsert_anchor_in(db, NodeKind::Person, *who.person_id,
                                   given(who.person_name) ? *who.person_name : *who.person_id);
    if (anchor) (void)link_in(db, node_id, *anchor, edge::kAuthoredBy);
  }
  for (const auto& reference : relates_to) relate(db, node_id, reference);
  if (body) {
    for (const auto& title : extract_wikilinks(*body)) relate(db, node_id, title);
  }
}

Result<std::string> upsert_anchor_in(Session& db, NodeKind kind, const std::string& anchor_key,
                                     const std::string& label) {
  std::string k(to_string(kind));
  // The conflict target repeats the predicate of a partial unique index, so nodes with a null
  // anchor_key do not collide here. DO UPDATE rather than DO NOTHING makes RETURNING give the id
  // of an existing anchor, and it picks up a changed label.
  auto rows =
      ZTRY(db.exec("INSERT INTO kg_node (kind, label, anchor_key) VALUES ($1, $2, $3) "
                   "ON CONFLICT (kind, anchor_key) WHERE anchor_key IS NOT NULL "
                   "DO UPDATE SET label = EXCLUDED.label, updated_at = now() RETURNING id",
                   {k, label, anchor_key}));
  if (rows.size() > 0) return rows[0].text("id");
  rows = ZTRY(db.exec("SELECT id FROM kg_node WHERE kind = $1 AND anchor_key = $2 LIMIT 1",
                      {k, anchor_key}));
  if (rows.size() == 0)
    return core::fail("no rows returned by a query that expected to return at least one row");
  return rows[0].text("id");
}

Result<std::optional<std::string>> resolve_in(Session& db, std::string_view reference,
                                              std::span<const NodeKind> kinds) {
  auto text = core::trim_white_space(reference);
  // Without this a blank reference would become the pattern %% and match the newest node of those
  // kinds.
  if (text.empty()) return std::optional<std::string>{};
  std::optional<pg::Rows> rows;
  // An id is taken as exact: neither the kinds nor the archived state are checked on this path.
  if (auto id = args::parse_uuid(text)) {
    rows = ZTRY(db.exec("SELECT id FROM kg_node WHERE id = $1::uuid", {*id}));
  } else {
    // A title matches anywhere in the label in any case, and the most recently updated node wins:
    // auth finds OAuth flow.
    rows =
        ZTRY(db.exec("SELECT id FROM kg_node WHERE archived_at IS NULL AND "
                     "(cardinality($1::text[]) = 0 OR kind = ANY($1::text[])) AND "
                     "label ILIKE '%' || $2 || '%' ORDER BY updated_at DESC LIMIT 1",
                     {kind_array(kinds), like_escape(text)}));
  }
  if (rows->size() == 0) return std::optional<std::string>{};
  return std::optional<std::string>{ZTRY((*rows)[0].text("id"))};
}

Result<void> link_in(Session& db, const std::string& from, const std::string& to,
                     std::string_view edge_type) {
  // A conflict with an existing edge counts as success, so callers need not check for one first.
  ZTRY(db.exec(
      "INSERT INTO kg_edge (from_node_id, to_node_id, edge_type) VALUES ($1::uuid, $2::uuid, $3) "
      "ON CONFLICT DO NOTHING",
      {from, to, edge_type}));
  return {};
}

}  // namespace

Result<WriteResult> write_knowledge(const KnowledgeGraph& kg, const KnowledgeFields& f) {
  Session db(kg);
  return write_in(db, f);
}

// Identified by title, so the same label updates the decision. A supersedes title is looked up
// among decisions alone.
Result<WriteResult> write_decision(const KnowledgeGraph& kg, const WriteDecisionReq& req) {
  return write_and_anchor(kg,
                          fields_of(NodeKind::Decision, req.label, req.body, req.identity, true),
                          req.supersedes, kDecisionKind, req.identity, req.files, req.relates_to);
}

// Attempts are inserted anew every time, so repeated tries under one label stay separate nodes.
// With no supersedes the empty kinds go unused.
Result<WriteResult> record_attempt(const KnowledgeGraph& kg, const RecordAttemptReq& req) {
  auto f = fields_of(NodeKind::Attempt, req.label, req.notes, req.identity, false);
  f.outcome = std::string(to_string(req.outcome));
  return write_and_anchor(kg, f, std::nullopt, {}, req.identity, req.files, req.relates_to);
}

Result<WriteResult> remember(const KnowledgeGraph& kg, const RememberReq& req) {
  // Anything but the exact word Interface, an empty or unknown kind included, is stored as a Note.
  NodeKind kind = req.kind == "Interface" ? NodeKind::Interface : NodeKind::Note;
  return write_and_anchor(kg, fields_of(kind, req.label, req.body, req.identity, true),
                          req.supersedes, kKnowledgeKinds, req.identity, req.files, req.relates_to);
}

void anchor_node(const KnowledgeGraph& kg, const std::string& node_id,
                 const std::optional<std::string>& workspace_id,
                 const std::optional<std::string>& body, std::span<const std::string> files,
                 std::span<const std::string> relates_to, const Identity& who) {
  Session db(kg);
  anchor_in(db, node_id, workspace_id, body, files, relates_to, who);
}

Result<std::string> upsert_anchor(const KnowledgeGraph& kg, NodeKind kind,
                                  const std::string& anchor_key, const std::string& label) {
  Session db(kg);
  return upsert_anchor_in(db, kind, anchor_key, label);
}

Result<std::optional<std::string>> resolve_ref(const KnowledgeGraph& kg, std::string_view reference,
                                               std::span<const NodeKind> kinds) {
  Session db(kg);
  return resolve_in(db, reference, kinds);
}

Result<void> link(const KnowledgeGraph& kg, const std::string& from_node_id,
                  const std::string& to_node_id, std::string_view edge_type) {
  Session db(kg);
  return link_in(db, from_node_id, to_node_id, edge_type);
}

// Scans left to right and keeps distinct titles in order of appearance. [[ Auth plan | see ]]
// followed by [[Auth plan]] gives the one title Auth plan: the first is trimmed, cut at the bar
// and trimmed again, and the second is then a duplicate.
std::vector<std::string> extract_wikilinks(std::string_view body) {
  std::vector<std::string> titles;
  size_t pos = 0;
  while (titles.size() < kMaxWikilinks) {
    auto open = body.find("[[", pos);
    if (open == std::string_view::npos) break;
    auto close = body.find("]]", open + 2);
    // An opening without a closing ends the scan, since no later link can close either.
    if (close == std::string_view::npos) break;
    auto inner = core::trim_white_space(body.substr(open + 2, close - open - 2));
    inner = core::trim_white_space(inner.substr(0, inner.find('|')));
    if (!inner.empty() && inner.size() <= kMaxWikilinkBytes &&
        std::find(titles.begin(), titles.end(), inner) == titles.end())
      titles.emplace_back(inner);
    pos = close + 2;
  }
  return titles;
}

// Trailing slashes go first, then one leading ./ is removed: ./src/kg/ becomes src/kg. A path of
// slashes alone comes out empty, which anchor_in skips. Inner parts such as .. are left as
// written.
std::string normalize_path(std::string_view path) {
  auto p = core::trim_white_space(path);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.starts_with("./")) p.remove_prefix(2);
  return std::string(p);
}

}  // namespace zindo::kg
