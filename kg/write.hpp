// Knowledge writes: a decision, attempt or note becomes a node (or updates the live node of
// the same kind, title in any letter case and workspace), then is tied into the graph: ABOUT
// edges to File nodes for its paths, IN_REPO to its repository, AUTHORED_BY to its author,
// RELATES_TO for references and [[wikilinks]], SUPERSEDES to the node it replaces.
// Anchoring is best effort; database errors of the node write itself come back unchanged.
//
// Also the two operations every graph tool shares: resolving a reference (a node id or a
// title fragment) and adding an edge.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "kg/lib.hpp"
#include "kg/model.hpp"
#include "kg/requests.hpp"

namespace zindo::kg {

struct WriteResult {
  KgNode node;
  bool updated = false;  // an existing node of the same title was updated
};

struct KnowledgeFields {
  NodeKind kind = NodeKind::Note;
  std::string label;
  std::optional<std::string> body;
  std::optional<std::string> outcome;
  std::optional<std::string> workspace_id;
  std::optional<std::string> created_by_agent;
  std::optional<std::string> org_id;
  std::optional<std::string> team_id;
  bool identify_by_title = false;
};

// Inserts the node, or with identify_by_title updates the newest live, not superseded node
// of that kind, title (ignoring letter case) and workspace. Starts its embedding.
core::Result<WriteResult> write_knowledge(const KnowledgeGraph& kg, const KnowledgeFields& f);

core::Result<WriteResult> write_decision(const KnowledgeGraph& kg, const WriteDecisionReq& req);
core::Result<WriteResult> record_attempt(const KnowledgeGraph& kg, const RecordAttemptReq& req);
core::Result<WriteResult> remember(const KnowledgeGraph& kg, const RememberReq& req);

// The anchors and links of a written node: its repository and author come from `who`'s
// repo_key, repo_name, person_id and person_name. Never fails: a failed step only loses its
// edge.
void anchor_node(const KnowledgeGraph& kg, const std::string& node_id,
                 const std::optional<std::string>& workspace_id,
                 const std::optional<std::string>& body, std::span<const std::string> files,
                 std::span<const std::string> relates_to, const Identity& who);

// The id of the one anchor of `kind` with `anchor_key`, created or relabelled to `label`.
core::Result<std::string> upsert_anchor(const KnowledgeGraph& kg, NodeKind kind,
                                        const std::string& anchor_key, const std::string& label);

// A node id (in any UUID form: the node with that id, whatever its kind or state), else the
// newest live node of one of `kinds` (any kind when empty) whose label contains the text,
// ignoring letter case. Nothing for a blank reference or no match.
core::Result<std::optional<std::string>> resolve_ref(const KnowledgeGraph& kg,
                                                     std::string_view reference,
                                                     std::span<const NodeKind> kinds);

// Adds the edge; an edge that already exists is success. The type is stored as given.
core::Result<void> link(const KnowledgeGraph& kg, const std::string& from_node_id,
                        const std::string& to_node_id, std::string_view edge_type);

// Up to 8 distinct titles of [[title]] or [[title|alias]] links, in order of appearance.
std::vector<std::string> extract_wikilinks(std::string_view body);

// Trims, drops trailing slashes and one leading "./"; may return the empty text.
std::string normalize_path(std::string_view path);

}  // namespace zindo::kg
