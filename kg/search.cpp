#include "kg/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "kg/embed.hpp"

namespace zindo::kg {

using core::Result;

namespace {

// Must stay the expression of the GIN index kg_node_fts, character for character, or the
// planner cannot answer the match from the index. Graphs with the search copy or the stored
// column `fts` (the same expression, kept up to date by the database) are searched through
// them instead.
constexpr std::string_view kFtsDocument =
    "to_tsvector('english', coalesce(label,'') || ' ' || coalesce(body,''))";

constexpr std::array<std::string_view, 48> kStopWords = {
    "the",   "and",    "for",   "with",  "that",  "this", "from",   "have", "what", "when",
    "where", "how",    "why",   "can",   "you",   "your", "are",    "was",  "were", "will",
    "would", "should", "could", "into",  "about", "them", "then",   "than", "its",  "not",
    "but",   "all",    "use",   "using", "make",  "also", "get",    "one",  "new",  "just",
    "like",  "some",   "more",  "very",  "been",  "does", "please", "there"};

}  // namespace

// The superseded test is one anti-join whose inner side is empty when $3 asks for superseded
// nodes too: written as "$3 OR NOT EXISTS" it became a per-row subplan filter that the
// planner priced high enough to compile the statement (JIT) on every broad query.
const std::string_view kSearchFilterSql =
    "($1::text IS NULL OR n.kind = $1) "
    "AND ($2::text IS NULL OR n.workspace_id = $2 OR n.workspace_id = 'global' "
    "OR n.workspace_id IS NULL) "
    "AND n.archived_at IS NULL "
    "AND NOT EXISTS (SELECT 1 FROM kg_edge s WHERE s.to_node_id = n.id "
    "AND s.edge_type = 'SUPERSEDES' AND NOT $3::boolean)";

std::vector<pg::Param> search_filter_params(const SearchFilter& f) {
  return {pg::Param(f.kind), pg::Param(f.workspace_id),
          pg::Param(f.include_superseded ? "true" : "false")};
}

std::string pg_array(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : item) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

Result<std::vector<RawNode>> read_nodes(const pg::Rows& rows) {
  std::vector<RawNode> out;
  out.reserve(rows.size());
  for (int i = 0; i < rows.size(); ++i) out.push_back(ZTRY(RawNode::from_row(rows[i])));
  return out;
}

const std::string& fts_statement(SearchDocument document) {
  // Every match is ranked, but only the ranked ids travel through the sort: the winners'
  // columns are read afterwards by key, not copied out of every candidate row. The id
  // settles equal ranks of equal age, so that the order never depends on the plan.
  auto statement = [](std::string_view table, std::string_view doc) {
    return fmt::format(
        "SELECT {cols} FROM (SELECT n.id, ts_rank({doc}, websearch_to_tsquery('english', $4)) "
        "AS rank, n.updated_at FROM {table} n WHERE {filter} "
        "AND {doc} @@ websearch_to_tsquery('english', $4) "
        "ORDER BY 2 DESC, 3 DESC, 1 LIMIT $5) t JOIN kg_node n ON n.id = t.id "
        "ORDER BY t.rank DESC, t.updated_at DESC, t.id",
        fmt::arg("cols", node_cols_prefixed("n")), fmt::arg("filter", kSearchFilterSql),
        fmt::arg("table", table), fmt::arg("doc", doc));
  };
  static const std::string copy = statement("kg_node_search", "n.fts");
  static const std::string stored = statement("kg_node", "n.fts");
  static const std::string built = statement("kg_node", kFtsDocument);
  switch (document) {
    case SearchDocument::kCopy:
      return copy;
    case SearchDocument::kStored:
      return stored;
    case SearchDocument::kBuilt:
      break;
  }
  return built;
}

Result<SearchDocument> search_document(const KnowledgeGraph& kg) {
  if (ZTRY(kg.has_search_table())) return SearchDocument::kCopy;
  return ZTRY(kg.has_stored_fts()) ? SearchDocument::kStored : SearchDocument::kBuilt;
}

Result<std::vector<RawNode>> query_fts(const KnowledgeGraph& kg, const SearchFilter& filter,
                                       std::string_view text, int64_t limit) {
  const std::string& sql = fts_statement(ZTRY(search_document(kg)));
  auto params = search_filter_params(filter);
  params.emplace_back(std::string(text));
  params.emplace_back(limit);
  auto rows = ZTRY(kg.pool().exec(sql, params));
  return read_nodes(rows);
}

Result<std::vector<RawNode>> query_vector(const KnowledgeGraph& kg, const SearchFilter& filter,
                                          const embed::Vector& embedding, int64_t limit) {
  static const std::string sql = fmt::format(
      "SELECT {cols} FROM kg_node n WHERE {filter} AND n.embedding IS NOT NULL "
      "ORDER BY n.embedding <=> $4::vector LIMIT $5",
      fmt::arg("cols", node_cols_prefixed("n")), fmt::arg("filter", kSearchFilterSql));
  auto params = search_filter_params(filter);
  params.push_back(pg::Param::bytes(embed::to_pgvector_binary(embedding)));
  params.emplace_back(limit);
  auto rows = ZTRY(kg.pool().exec(sql, params));
  return read_nodes(rows);
}

std::vector<RawNode> fuse_by_rrf(std::vector<RawNode> first, std::vector<RawNode> second,
                                 size_t limit) {
  auto cut = [limit](std::vector<RawNode> v) {
    if (v.size() > limit) v.resize(limit);
    return v;
  };
  if (second.empty()) return cut(std::move(first));
  if (first.empty()) return cut(std::move(second));

  std::vector<std::string> order;  // ids in order of first appearance
  std::unordered_map<std::string, double> score;
  auto add = [&](const std::vector<RawNode>& list) {
    for (size_t i = 0; i < list.size(); ++i) {
      auto [it, fresh] = score.try_emplace(list[i].id, 0.0);
      if (fresh) order.push_back(list[i].id);
      it->second += 1.0 / (static_cast<double>(i + 1) + 60.0);
    }
  };
  add(first);
  add(second);

  // The first list's record wins for an id in both lists.
  std::unordered_map<std::string, RawNode> records;
  for (auto* list : {&second, &first})
    for (auto& n : *list) records.insert_or_assign(n.id, std::move(n));

  std::stable_sort(order.begin(), order.end(),
                   [&](const std::string& a, const std::string& b) { return score[a] > score[b]; });
  std::vector<RawNode> out;
  for (const auto& id : order) {
    if (out.size() >= limit) break;
    auto it = records.find(id);
    out.push_back(std::move(it->second));
  }
  return out;
}

std::vector<std::string> keywords(std::string_view text, size_t max) {
  std::vector<std::string> out;
  auto word_char = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  };
  size_t i = 0;
  while (i < text.size() && out.size() < max) {
    if (!word_char(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && word_char(text[i])) ++i;
    std::string w(text.substr(start, i - start));
    for (auto& c : w)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (w.size() < 3) continue;
    if (std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end()) continue;
    if (std::find(out.begin(), out.end(), w) != out.end()) continue;
    out.push_back(std::move(w));
  }
  return out;
}

std::string keywords_any(std::string_view text, size_t max) {
  return fmt::format("{}", fmt::join(keywords(text, max), " OR "));
}

}  // namespace zindo::kg
