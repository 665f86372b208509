// The recall primitives of the graph: a full-text search under PostgreSQL's english
// configuration, a nearest-neighbour search by cosine distance over the stored embeddings,
// reciprocal-rank fusion of two ranked lists, and the keyword extraction that turns a
// question into search words. Both searches share one filter set and never find archived
// nodes; every value travels as a bound parameter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "kg/lib.hpp"
#include "kg/model.hpp"

namespace zindo::kg {

struct SearchFilter {
  std::optional<std::string> kind;          // exact kind name; none for every kind
  std::optional<std::string> workspace_id;  // also takes "global" and workspace-less nodes
  bool include_superseded = false;          // false hides every target of a SUPERSEDES edge
};

// The shared WHERE clause over kg_node alias n: $1 kind, $2 workspace, $3 include
// superseded (the caller adds its own condition on $4 and the LIMIT $5).
extern const std::string_view kSearchFilterSql;
// Parameters $1 to $3 of kSearchFilterSql.
std::vector<pg::Param> search_filter_params(const SearchFilter& filter);

// Where a full-text search reads each node's document: the narrow search copy
// kg_node_search, kg_node's stored column, or the document built from each row.
enum class SearchDocument { kCopy, kStored, kBuilt };
// The best one the graph has.
core::Result<SearchDocument> search_document(const KnowledgeGraph& kg);
// The statement query_fts sends ($1 to $3 of kSearchFilterSql, $4 the text, $5 the limit)
// on `document`; each gives the same answers in the same order.
const std::string& fts_statement(SearchDocument document);
// Live nodes whose label and body match `text` (websearch_to_tsquery), best rank first,
// newest first among equal ranks, then by id.
core::Result<std::vector<RawNode>> query_fts(const KnowledgeGraph& kg, const SearchFilter& filter,
                                             std::string_view text, int64_t limit);
// Live embedded nodes nearest to `embedding` by cosine distance.
core::Result<std::vector<RawNode>> query_vector(const KnowledgeGraph& kg,
                                                const SearchFilter& filter,
                                                const std::vector<float>& embedding, int64_t limit);

// Reciprocal-rank fusion (score 1/(rank + 60) per list, ranks from 1): highest score first,
// ties in order of first appearance, the first list's record kept for an id in both.
std::vector<RawNode> fuse_by_rrf(std::vector<RawNode> first, std::vector<RawNode> second,
                                 size_t limit);

// Distinct lower-case search words in order of appearance: runs of ASCII letters, digits,
// '_' and '-' of at least 3 bytes, not all digits, not a stop word.
std::vector<std::string> keywords(std::string_view text, size_t max);
// `keywords` joined with " OR ", the form websearch_to_tsquery reads as "any of these".
std::string keywords_any(std::string_view text, size_t max);

// A PostgreSQL array literal of texts ("{\"a\",\"b\"}"), bound as one parameter.
std::string pg_array(const std::vector<std::string>& items);

// Reads every row of a node statement.
core::Result<std::vector<RawNode>> read_nodes(const pg::Rows& rows);

}  // namespace zindo::kg
