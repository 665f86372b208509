#include "kg/search.hpp"

#include <gtest/gtest.h>

#include "kg/tests/graph_fixture.hpp"

namespace zindo::kg {
namespace {

using testing::GraphTest;

std::vector<RawNode> nodes(std::initializer_list<const char*> ids) {
  std::vector<RawNode> out;
  for (auto id : ids) out.push_back(RawNode{.id = id, .kind = "Note", .label = id});
  return out;
}
std::vector<std::string> ids(const std::vector<RawNode>& list) {
  std::vector<std::string> out;
  for (const auto& n : list) out.push_back(n.id);
  return out;
}
using Ids = std::vector<std::string>;

TEST(Fusion, RanksByReciprocalRankWithStableTies) {
  struct Case {
    std::initializer_list<const char*> first, second;
    size_t limit;
    Ids want;
  } cases[] = {
      {{"A", "B"}, {"B", "C"}, 10, {"B", "A", "C"}},
      {{"A"}, {"C"}, 10, {"A", "C"}},
      {{"C"}, {"A"}, 10, {"C", "A"}},
      {{"A", "A"}, {"B"}, 10, {"A", "B"}},
      {{}, {"X", "Y", "Z"}, 2, {"X", "Y"}},
      {{"X", "Y", "Z"}, {}, 2, {"X", "Y"}},
      {{}, {}, 10, {}},
      {{"A", "B"}, {"B", "C"}, 0, {}},
      {{"A"}, {}, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(fuse_by_rrf(nodes(c.first), nodes(c.second), c.limit)), c.want);
  }
}

TEST(Fusion, KeepsTheFirstListsRecordForAnIdInBoth) {
  auto first = nodes({"A"});
  first[0].label = "from first";
  auto second = nodes({"B", "A"});
  second[1].label = "from second";
  auto fused = fuse_by_rrf(first, second, 10);
  ASSERT_EQ(ids(fused), (Ids{"A", "B"}));
  EXPECT_EQ(fused[0].label, "from first");
}

TEST(Keywords, SplitsLowersAndDropsStopWordsAndNumbers) {
  struct Case {
    const char* text;
    size_t max;
    Ids want;
  } cases[] = {
      {"How do I configure the Docker compose file? Docker!",
       8,
       {"configure", "docker", "compose", "file"}},
      {"12345 an abc123 --- ok", 8, {"abc123", "---"}},
      {"naïve café", 8, {"caf"}},
      {"alpha beta gamma delta", 2, {"alpha", "beta"}},
      {"snake_case and kebab-case", 8, {"snake_case", "kebab-case"}},
      {"", 8, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(keywords(c.text, c.max), c.want) << c.text;
  EXPECT_EQ(keywords_any("docker compose", 8), "docker OR compose");
}

TEST_F(GraphTest, FullTextAppliesTheWorkspaceFilter) {
  auto w1 = node("Note", "queue in w1", "bounded queue", "w1");
  auto global = node("Note", "queue global", "bounded queue", "global");
  auto none = node("Note", "queue nowhere", "bounded queue");
  node("Note", "queue in w2", "bounded queue", "w2");
  auto found = query_fts(*kg, {std::nullopt, "w1", false}, "queue", 20);
  ASSERT_TRUE(found) << found.error().message;
  auto got = ids(*found);
  std::sort(got.begin(), got.end());
  Ids want{w1, global, none};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(query_fts(*kg, {}, "queue", 20)->size(), 4u);
  EXPECT_EQ(query_fts(*kg, {"Decision", std::nullopt, false}, "queue", 20)->size(), 0u);
}

TEST_F(GraphTest, SearchesHideArchivedAndSupersededNodes) {
  auto old = node("Decision", "retry policy old", "retries");
  auto replacing =
      node("Decision", "retry policy new", "retries", std::nullopt, "archived_at = now()");
  edge(replacing, old, "SUPERSEDES");
  sql("UPDATE kg_node SET embedding = '" + testing::axis_vector(0) + "'");
  for (bool include : {false, true}) {
    SearchFilter f{std::nullopt, std::nullopt, include};
    auto fts = query_fts(*kg, f, "retries", 20);
    auto vec = query_vector(*kg, f, testing::axis_floats(0), 20);
    ASSERT_TRUE(fts && vec);
    // The superseding node is archived and never found; the superseded one only on request.
    EXPECT_EQ(ids(*fts), include ? Ids{old} : Ids{});
    EXPECT_EQ(ids(*vec), include ? Ids{old} : Ids{});
  }
}

TEST_F(GraphTest, FullTextRanksThenPrefersNewestAmongEqualRanks) {
  auto older =
      node("Note", "cache", "eviction", std::nullopt, "updated_at = now() - interval '2 days'");
  auto newer =
      node("Note", "cache", "eviction", std::nullopt, "updated_at = now() - interval '1 day'");
  auto strong = node("Note", "eviction eviction", "eviction eviction eviction");
  auto found = query_fts(*kg, {}, "eviction", 20);
  ASSERT_TRUE(found);
  EXPECT_EQ(ids(*found), (Ids{strong, newer, older}));
  EXPECT_EQ(ids(*query_fts(*kg, {}, "eviction", 1)), Ids{strong});
  // Websearch syntax: OR and a leading minus.
  EXPECT_EQ(query_fts(*kg, {}, "cache OR nothingatall", 20)->size(), 2u);
  EXPECT_EQ(query_fts(*kg, {}, "eviction -cache", 20)->size(), 1u);
}

constexpr const char* kBuiltDocument =
    "to_tsvector('english', coalesce(label,'') || ' ' || coalesce(body,''))";

TEST_F(GraphTest, FullTextIsAnsweredFromItsIndex) {
  node("Note", "indexed", "text");
  auto conn = kg->pool().acquire();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->exec("SET enable_seqscan = off"));
  // The match query_fts runs, explained: on the stored document, and on the expression that
  // servers of older versions still send.
  for (auto [doc, index] :
       {std::pair{"n.fts", "kg_node_fts_stored"}, std::pair{kBuiltDocument, "kg_node_fts "}}) {
    auto plan =
        (*conn)->exec("EXPLAIN SELECT id FROM kg_node n WHERE " + std::string(kSearchFilterSql) +
                          " AND " + doc + " @@ websearch_to_tsquery('english', $4) LIMIT $5",
                      {nullptr, nullptr, "false", "text", int64_t{5}});
    ASSERT_TRUE(plan) << plan.error().message;
    std::string text;
    for (int i = 0; i < plan->size(); ++i)
      text += std::string((*plan)[i].text("QUERY PLAN").value()) + " ";
    EXPECT_NE(text.find(index), std::string::npos) << text;
  }
  ASSERT_TRUE((*conn)->exec("RESET enable_seqscan"));
}

TEST_F(GraphTest, TheStoredDocumentGivesTheSameAnswersInTheSameOrder) {
  // A graph of overlapping texts, so that ranks tie and differ, plus updated bodies.
  const char* words[] = {"retry", "backoff", "queue", "timeout", "docker", "compose", "worktree"};
  for (int i = 0; i < 120; ++i) {
    std::string label =
        std::string(words[i % 7]) + " " + words[(i * 3) % 7] + " " + std::to_string(i);
    std::string body = std::string(words[(i * 5) % 7]) + " " + words[(i / 7) % 7] + " notes";
    node(i % 3 ? "Note" : "Decision", label, body,
         i % 2 ? std::optional<std::string>("w1") : std::nullopt,
         "updated_at = now() - interval '" + std::to_string(i % 17) + " hours'");
  }
  sql("UPDATE kg_node SET body = body || ' queue queue' WHERE label LIKE 'docker%'");
  const char* questions[] = {"retry backoff",
                             "queue OR timeout",
                             "docker -compose",
                             "worktree",
                             "configure the docker compose file",
                             "nothingmatches"};
  for (const char* q : questions) {
    for (SearchFilter f : {SearchFilter{}, SearchFilter{std::nullopt, "w1", false},
                           SearchFilter{"Note", std::nullopt, true}}) {
      auto stored = query_fts(*kg, f, q, 25);
      ASSERT_TRUE(stored) << stored.error().message;
      // The same statement on the document built per row, as on a graph without the column.
      static const std::string sql =
          "SELECT coalesce(string_agg(id::text, ',' ORDER BY ord), '') AS ids FROM (SELECT id, "
          "row_number() OVER () AS ord FROM (SELECT n.id FROM kg_node n WHERE " +
          std::string(kSearchFilterSql) + " AND " + kBuiltDocument +
          " @@ websearch_to_tsquery('english', $4) ORDER BY ts_rank(" + kBuiltDocument +
          ", websearch_to_tsquery('english', $4)) DESC, n.updated_at DESC, n.id LIMIT 25) s) t";
      auto params = search_filter_params(f);
      params.emplace_back(std::string(q));
      auto rows = kg->pool().exec(sql, params);
      ASSERT_TRUE(rows) << rows.error().message;
      std::string built = rows->size() ? (*rows)[0].text("ids").value() : "";
      std::string got;
      for (const auto& n : *stored) got += (got.empty() ? "" : ",") + n.id;
      EXPECT_EQ(got, built) << q;
    }
  }
}

TEST_F(GraphTest, AGraphWithoutTheStoredDocumentIsStillSearched) {
  auto a = node("Note", "legacy search", "still found");
  sql("ALTER TABLE kg_node DROP COLUMN fts");
  // A new handle, as a server started against a graph set up by an older version.
  auto g = KnowledgeGraph::connect_lazy(url);
  ASSERT_TRUE(g);
  EXPECT_FALSE(*g->has_stored_fts());
  auto found = query_fts(*g, {}, "legacy", 10);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(ids(*found), Ids{a});
  g->pool().close();
}

TEST_F(GraphTest, VectorSearchOrdersByCosineDistanceAndSkipsUnembedded) {
  auto near = node("Note", "near", "x");
  auto mid = node("Note", "mid", "x");
  auto far = node("Note", "far", "x");
  node("Note", "no vector", "x");
  sql("UPDATE kg_node SET embedding = '" + testing::axis_vector(0) + "' WHERE id = '" + near + "'");
  sql("UPDATE kg_node SET embedding = '" + testing::axis_vector(0, 1, 1.0) + "' WHERE id = '" +
      mid + "'");
  sql("UPDATE kg_node SET embedding = '" + testing::axis_vector(1) + "' WHERE id = '" + far + "'");
  auto found = query_vector(*kg, {}, testing::axis_floats(0), 10);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(ids(*found), (Ids{near, mid, far}));
}

TEST_F(GraphTest, SearchErrorsComeBackAsErrors) {
  sql("ALTER TABLE kg_node DROP COLUMN embedding");
  auto vec = query_vector(*kg, {}, testing::axis_floats(0), 10);
  ASSERT_FALSE(vec);
  EXPECT_NE(vec.error().message.find("embedding"), std::string::npos) << vec.error().message;
  EXPECT_FALSE(query_fts(*kg, {}, "x", -1));
}

}  // namespace
}  // namespace zindo::kg
