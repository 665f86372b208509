/*
 * Turns three lists of graph nodes into one text: decisions, then conventions, then attempts that
 * did not end in success. Each list has its own SQL, which picks, orders and caps the rows; fetch
 * copies them into Entry values and workspace_brief prints them. The queries run one after another
 * on the pool, not in a shared transaction. A list without entries loses its heading too.
 */
#include "kg/brief.hpp"

#include <optional>
#include <vector>

namespace zindo::kg {

namespace {

// The left joins keep a decision that has no ABOUT edge, and string_agg folds several files into
// one row: edges to a.cpp and b.cpp give "a.cpp, b.cpp". With no file, coalesce gives an empty
// text, which present() later skips.
constexpr const char* kDecisions =
    "SELECT n.label, n.body, coalesce(string_agg(DISTINCT f.label, ', '), '') AS files, "
    "n.shipped_in FROM kg_node n "
    "LEFT JOIN kg_edge e ON e.from_node_id = n.id AND e.edge_type = 'ABOUT' "
    "LEFT JOIN kg_node f ON f.id = e.to_node_id "
    "WHERE n.kind = 'Decision' AND n.archived_at IS NULL "
    "AND (n.workspace_id = $1 OR n.workspace_id = 'global') "
    "AND NOT EXISTS (SELECT 1 FROM kg_edge s WHERE s.to_node_id = n.id "
    "AND s.edge_type = 'SUPERSEDES') "
    "GROUP BY n.id, n.label, n.body, n.shipped_in, n.updated_at "
    "ORDER BY n.updated_at DESC LIMIT 6";

constexpr const char* kConventions =
    "SELECT n.label, n.body FROM kg_node n "
    "WHERE n.kind IN ('Note', 'Interface') AND n.archived_at IS NULL "
    "AND (n.workspace_id = $1 OR n.workspace_id = 'global') "
    "AND NOT EXISTS (SELECT 1 FROM kg_edge s WHERE s.to_node_id = n.id "
    "AND s.edge_type = 'SUPERSEDES') "
    "ORDER BY n.updated_at DESC LIMIT 5";

// IS DISTINCT FROM keeps attempts whose outcome is NULL, which a plain <> would drop. Unlike the
// other two lists, this one takes no 'global' rows.
constexpr const char* kAttempts =
    "SELECT n.label, n.body, n.outcome FROM kg_node n "
    "WHERE n.kind = 'Attempt' AND n.archived_at IS NULL "
    "AND n.outcome IS DISTINCT FROM 'success' AND n.workspace_id = $1 "
    "ORDER BY n.updated_at DESC LIMIT 6";

struct Entry {
  std::string label;
  std::optional<std::string> body, files, extra;
};

// The rows of one list; a failed query or row reads as no rows.
std::vector<Entry> fetch(const KnowledgeGraph& kg, const char* sql, std::string_view ws,
                         const char* files_col, const char* extra_col) {
  auto rows = kg.pool().exec(sql, {std::string(ws)});
  if (!rows) return {};
  std::vector<Entry> out;
  for (int i = 0; i < rows->size(); ++i) {
    auto r = (*rows)[i];
    auto label = r.text("label");
    auto body = r.opt_text("body");
    // opt_text answers on two levels: this test catches a failed read, while an absent body passes
    // on as an empty optional. One bad row also discards the rows gathered so far.
    if (!label || !body) return {};
    Entry e{*label, *body, std::nullopt, std::nullopt};
    if (files_col) {
      auto f = r.opt_text(files_col);
      if (!f) return {};
      e.files = *f;
    }
    if (extra_col) {
      auto x = r.opt_text(extra_col);
      if (!x) return {};
      e.extra = *x;
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool present(const std::optional<std::string>& s) {
  return s && !s->empty();
}

}  // namespace

std::string workspace_brief(const KnowledgeGraph& kg, std::string_view workspace_id) {
  auto decisions = fetch(kg, kDecisions, workspace_id, "files", "shipped_in");
  auto conventions = fetch(kg, kConventions, workspace_id, nullptr, nullptr);
  auto attempts = fetch(kg, kAttempts, workspace_id, nullptr, "outcome");
  if (decisions.empty() && conventions.empty() && attempts.empty()) return {};

  std::string out = "Shared knowledge graph. What's already known in this workspace:\n";
  if (!decisions.empty()) {
    out += "\nDecisions on record (current — superseded ones excluded):\n";
    for (const auto& d : decisions) {
      out += "- " + d.label;
      if (present(d.body)) out += ": " + *d.body;
      if (present(d.files)) out += " [re " + *d.files + "]";
      if (present(d.extra)) out += " [shipped: " + *d.extra + "]";
      out += '\n';
    }
  }
  if (!conventions.empty()) {
    out += "\nConventions & facts on record:\n";
    for (const auto& c : conventions) {
      out += "- " + c.label;
      if (present(c.body)) out += ": " + *c.body;
      out += '\n';
    }
  }
  if (!attempts.empty()) {
    out += "\nApproaches already tried (don't repeat these):\n";
    for (const auto& a : attempts) {
      // The query lets NULL outcomes through, so they need a word here: such an attempt prints as
      // "- label (unknown)".
      out += "- " + a.label + " (" + a.extra.value_or("unknown") + ")";
      if (present(a.body)) out += ": " + *a.body;
      out += '\n';
    }
  }
  return out;
}

}  // namespace zindo::kg
