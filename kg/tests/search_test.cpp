#include "kg/search.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "kg/compact.hpp"
#include "kg/tests/graph_fixture.hpp"
#include "kg/write.hpp"

namespace zindo::kg {
namespace {

using testing::GraphTest;
using testing::search_copy_drift;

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
  // The match query_fts runs, explained: on the search copy, on the stored document, and on
  // the expression that servers of older versions still send.
  struct Case {
    const char* table;
    const char* doc;
    const char* index;
  } cases[] = {{"kg_node_search", "n.fts", "kg_node_search_fts"},
               {"kg_node", "n.fts", "kg_node_fts_stored"},
               {"kg_node", kBuiltDocument, "kg_node_fts "}};
  for (auto [table, doc, index] : cases) {
    auto plan = (*conn)->exec("EXPLAIN SELECT id FROM " + std::string(table) + " n WHERE " +
                                  std::string(kSearchFilterSql) + " AND " + doc +
                                  " @@ websearch_to_tsquery('english', $4) LIMIT $5",
                              {nullptr, nullptr, "false", "text", int64_t{5}});
    ASSERT_TRUE(plan) << plan.error().message;
    std::string text;
    for (int i = 0; i < plan->size(); ++i)
      text += std::string((*plan)[i].text("QUERY PLAN").value()) + " ";
    EXPECT_NE(text.find(index), std::string::npos) << text;
  }
  ASSERT_TRUE((*conn)->exec("RESET enable_seqscan"));
}

// The ids `document`'s statement finds for `q`, comma-separated in order.
std::string found_ids(const KnowledgeGraph& kg, SearchDocument document, const SearchFilter& f,
                      const std::string& q, int64_t limit) {
  auto params = search_filter_params(f);
  params.emplace_back(q);
  params.emplace_back(limit);
  auto rows = kg.pool().exec(fts_statement(document), params);
  EXPECT_TRUE(rows) << rows.error().message;
  std::string out;
  for (int i = 0; rows && i < rows->size(); ++i)
    out += (out.empty() ? "" : ",") + std::string((*rows)[i].text("id").value());
  return out;
}

TEST_F(GraphTest, EveryStoredDocumentGivesTheSameAnswersInTheSameOrder) {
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
  sql("UPDATE kg_node SET archived_at = now() WHERE label LIKE '% 1_'");
  auto old = node("Note", "retry backoff superseded", "queue");
  edge(node("Note", "retry backoff successor", "queue"), old, "SUPERSEDES");
  ASSERT_EQ(*search_document(*kg), SearchDocument::kCopy);
  const char* questions[] = {"retry backoff",
                             "queue OR timeout",
                             "docker -compose",
                             "worktree",
                             "configure the docker compose file",
                             "nothingmatches"};
  for (const char* q : questions) {
    for (SearchFilter f : {SearchFilter{}, SearchFilter{std::nullopt, "w1", false},
                           SearchFilter{"Note", std::nullopt, true}}) {
      auto copy = query_fts(*kg, f, q, 25);
      ASSERT_TRUE(copy) << copy.error().message;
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
      for (const auto& n : *copy) got += (got.empty() ? "" : ",") + n.id;
      EXPECT_EQ(got, built) << q;
      EXPECT_EQ(found_ids(*kg, SearchDocument::kStored, f, q, 25), built) << q;
      EXPECT_EQ(found_ids(*kg, SearchDocument::kBuilt, f, q, 25), built) << q;
    }
  }
}

TEST_F(GraphTest, AGraphWithoutTheSearchCopyOrTheStoredDocumentIsStillSearched) {
  auto a = node("Note", "legacy search", "still found");
  // Each step leaves the graph as an older version set it up; a new handle each time, as a
  // server started against it (a runtime-role server cannot add what is missing).
  struct Step {
    const char* sql;
    SearchDocument want;
  } steps[] = {
      // A copy that lost a trigger may miss writes: it is not read.
      {"DROP TRIGGER kg_node_search_update ON kg_node", SearchDocument::kStored},
      {"DROP FUNCTION kg_node_search_sync() CASCADE; DROP TABLE kg_node_search",
       SearchDocument::kStored},
      {"ALTER TABLE kg_node DROP COLUMN fts", SearchDocument::kBuilt},
  };
  for (const auto& step : steps) {
    sql(step.sql);
    auto g = KnowledgeGraph::connect_lazy(url);
    ASSERT_TRUE(g);
    EXPECT_EQ(*search_document(*g), step.want) << step.sql;
    EXPECT_EQ(*g->has_stored_fts(), step.want == SearchDocument::kStored) << step.sql;
    auto found = query_fts(*g, {}, "legacy", 10);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(ids(*found), Ids{a}) << step.sql;
    g->pool().close();
  }
}

TEST_F(GraphTest, EveryWriteKeepsTheSearchCopyInStep) {
  auto a = node("Note", "alpha queue", "first body", "w1");
  auto b = node("Decision", "beta cache", "second", "w2");
  auto c = node("Note", "gamma", std::nullopt);
  ASSERT_EQ(search_copy_drift(url), "0");
  auto by_id = [&](const std::string& id) { return "WHERE id = '" + id + "'"; };
  // Statements as any server writes them, older ones included, and this version's writes.
  std::vector<std::pair<std::string, std::function<void()>>> steps;
  auto statement = [&](const std::string& text) {
    steps.emplace_back(text, [this, text] { sql(text); });
  };
  statement("UPDATE kg_node SET label = 'alpha renamed' " + by_id(a));
  statement("UPDATE kg_node SET body = NULL " + by_id(a));
  statement("UPDATE kg_node SET body = 'a body again', updated_at = now() " + by_id(a));
  statement("UPDATE kg_node SET updated_at = now() - interval '3 days' " + by_id(b));
  statement("UPDATE kg_node SET archived_at = now() " + by_id(b));
  statement("UPDATE kg_node SET archived_at = NULL " + by_id(b));
  statement("UPDATE kg_node SET kind = 'Note', workspace_id = 'w3' " + by_id(b));
  statement("UPDATE kg_node SET id = gen_random_uuid() " + by_id(c));
  for (int i = 0; i < 2; ++i)
    statement("INSERT INTO kg_node (kind, label, anchor_key) VALUES ('Person', 'Ann " +
              std::to_string(i) +
              "', 'p-1') ON CONFLICT (kind, anchor_key) WHERE anchor_key IS NOT NULL "
              "DO UPDATE SET label = EXCLUDED.label, updated_at = now()");
  statement(
      "INSERT INTO kg_node (kind, label, body) SELECT 'Note', 'bulk ' || i, 'cache' "
      "FROM generate_series(1, 50) i");
  statement("DELETE FROM kg_node WHERE label LIKE 'bulk 1%'");
  steps.emplace_back("write_knowledge, new and again by title", [&] {
    KnowledgeFields f{.kind = NodeKind::Decision, .label = "Use a queue", .body = "first"};
    f.identify_by_title = true;
    ASSERT_TRUE(write_knowledge(*kg, f));
    f.body = "second thoughts";
    auto again = write_knowledge(*kg, f);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->updated);
  });
  steps.emplace_back("forget", [&] { EXPECT_TRUE(forget(*kg, "Use a queue", "obsolete")); });
  steps.emplace_back("compact and restore", [&] {
    node("Note", "long note", std::string(200, 'x') + " words");
    ASSERT_TRUE(compact(*kg, "long note", "short").value());
    ASSERT_TRUE(restore(*kg, "long note").value());
  });
  steps.emplace_back("import", [&] {
    auto stats = testing::import_text(
        *kg, R"({"type":"node","id":"00000000-0000-4000-8000-000000000001","kind":"Note",)"
             R"("label":"imported cache","body":"from a file",)"
             R"("created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:00Z",)"
             R"("archived_at":"2024-06-01T10:00:00Z","compaction_level":0})");
    ASSERT_TRUE(stats) << stats.error().message;
    EXPECT_EQ(stats->nodes, 1u);
  });
  for (const auto& [what, run] : steps) {
    run();
    EXPECT_EQ(search_copy_drift(url), "0") << what;
  }
  EXPECT_EQ(value("SELECT count(*) FROM kg_node_search WHERE archived_at IS NOT NULL"), "2");

  // Columns the copy leaves out are written without touching it.
  std::string before = value("SELECT xmin::text FROM kg_node_search " + by_id(a));
  sql("UPDATE kg_node SET outcome = 'success', embedding = '" + testing::axis_vector(0) + "' " +
      by_id(a));
  sql("UPDATE kg_node SET label = label, updated_at = updated_at " + by_id(a));
  EXPECT_EQ(value("SELECT xmin::text FROM kg_node_search " + by_id(a)), before);

  sql("TRUNCATE kg_node CASCADE");
  EXPECT_EQ(value("SELECT count(*) FROM kg_node_search"), "0");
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
