/*
 * Checks the read-only graph views, workspace_stats(), list_nodes() and subgraph(), against a real
 * database. Each test fills the graph through the fixture's node(), edge() and sql() helpers, then
 * calls the views on kg and compares counts, order and membership. Ages are set through updated_at
 * where order matters, because the views put the newest nodes first.
 */
#include "kg/views.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "kg/tests/graph_fixture.hpp"

namespace zindo::kg {
namespace {

using testing::GraphTest;

// Membership only; tests that care about position index the list themselves.
bool has(const std::vector<KgNode>& nodes, const std::string& id) {
  return std::any_of(nodes.begin(), nodes.end(), [&](const KgNode& n) { return n.id == id; });
}

TEST_F(GraphTest, EmptyGraphViewsAreZero) {
  auto s = workspace_stats(*kg, std::nullopt);
  ASSERT_TRUE(s) << s.error().message;
  // Comparing the whole text also fixes the order of the fields, and that an absent latest node is
  // written as null and not left out.
  EXPECT_EQ(
      to_json(*s).dump(),
      R"({"total":0,"decisions":0,"attempts":0,"files":0,"notes":0,"contributors":0,"latest":null})");
  auto list = list_nodes(*kg, std::nullopt, std::nullopt, std::nullopt, 100);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto g = subgraph(*kg, std::nullopt, 200);
  ASSERT_TRUE(g);
  EXPECT_EQ(to_json(*g).dump(), R"({"nodes":[],"edges":[]})");
}

TEST_F(GraphTest, OverviewCountsByKindAndWorkspace) {
  node("Decision", "Use Postgres", "b", "ws1");
  // There is no WHERE because the first decision is the only node so far; moved further down, this
  // would overwrite the other authors and change the contributor count.
  sql("UPDATE kg_node SET created_by_agent = 'claude'");
  auto a = node("Attempt", "Try cache", "b", "ws1");
  sql("UPDATE kg_node SET created_by_agent = 'codex' WHERE id = '" + a + "'");
  node("Interface", "API", "b", "ws1");
  node("Note", "A note", "b", "ws1");
  node("File", "src/a.cpp", std::nullopt, "ws1");
  node("Person", "alice", std::nullopt, "ws1");
  node("Repo", "zindo", std::nullopt, "ws1");
  node("Decision", "Archived", "b", "ws1", "archived_at = now()");
  auto global = node("Decision", "Shared rule", "b", "global");
  // An hour ahead of the rest, so it is the newest whatever the speed of the inserts.
  auto latest = node("Note", "Newest", "b", "ws1", "updated_at = now() + interval '1 hour'");

  auto s = workspace_stats(*kg, std::string("ws1"));
  ASSERT_TRUE(s) << s.error().message;
  // Ten nodes were made; the archived one and the "global" one are left out. Person and Repo count
  // in the total but in none of the four kind counters: 1 + 1 + 1 + 3 is 6 of the 8.
  EXPECT_EQ(s->total, 8);
  EXPECT_EQ(s->decisions, 1);
  EXPECT_EQ(s->attempts, 1);
  EXPECT_EQ(s->files, 1);
  EXPECT_EQ(s->notes, 3);  // Interface and two Notes
  EXPECT_EQ(s->contributors, 2);
  ASSERT_TRUE(s->latest);
  EXPECT_EQ(s->latest->id, latest);

  auto all = workspace_stats(*kg, std::nullopt);
  ASSERT_TRUE(all);
  // Without a workspace the "global" decision joins in, making 9 nodes and 2 decisions; the
  // archived one stays out.
  EXPECT_EQ(all->total, 9);
  EXPECT_EQ(all->decisions, 2);

  // The list of the same workspace takes the "global" node too.
  auto list = list_nodes(*kg, std::string("ws1"), std::nullopt, std::nullopt, 100);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 9u);
  EXPECT_TRUE(has(*list, global));
  EXPECT_EQ(list->front().id, latest);
}

TEST_F(GraphTest, ListAndSubgraphLimitsClamp) {
  // 501 is one more than the longest list allowed, so the upper limit shows. The nodes have no
  // edges, so subgraph() has no anchors to add and its size is the clamped limit itself.
  sql("INSERT INTO kg_node (kind, label, workspace_id) SELECT 'Note', 'n' || i, 'w' "
      "FROM generate_series(1, 501) i");
  struct Case {
    int64_t limit;
    // Limits below 1 become 1. The upper bounds differ, 500 for the list and 400 for the subgraph,
    // and 450 falls between them.
    size_t list, sub;
  } cases[] = {{0, 1, 1}, {-7, 1, 1}, {10000, 500, 400}, {450, 450, 400}};
  for (const auto& c : cases) {
    auto list = list_nodes(*kg, std::nullopt, std::nullopt, std::nullopt, c.limit);
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ(list->size(), c.list) << c.limit;
    auto g = subgraph(*kg, std::nullopt, c.limit);
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_EQ(g->nodes.size(), c.sub) << c.limit;
  }
}

TEST_F(GraphTest, ListFiltersAndSearchesByText) {
  auto old = node("Decision", "Cache policy", "evict least recently used", "w",
                  "updated_at = now() - interval '1 day'");
  auto fresh = node("Note", "Cache sizes", "the cache holds 100 entries", "w");
  node("Note", "Logging", "json lines", "w");
  node("Decision", "Other workspace cache", "cache", "x");

  // A search of blanks counts as no search, so all three nodes of "w" come back.
  auto blank = list_nodes(*kg, std::string("w"), std::nullopt, std::string("   "), 10);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->size(), 3u);

  // The blanks around the word are trimmed before matching. "Logging" lacks the word, and the
  // match in workspace "x" is filtered out.
  auto found = list_nodes(*kg, std::string("w"), std::nullopt, std::string(" cache "), 10);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].id, fresh);  // the embedder is off: text matches, newest first
  EXPECT_EQ((*found)[1].id, old);

  auto decisions = list_nodes(*kg, std::string("w"), std::string("Decision"), std::nullopt, 10);
  ASSERT_TRUE(decisions);
  ASSERT_EQ(decisions->size(), 1u);
  EXPECT_EQ((*decisions)[0].id, old);
}

TEST_F(GraphTest, SubgraphAddsAnchorsOnceAndKeepsInnerEdges) {
  // Lives in another workspace, so it can enter the result only as an anchor of d1.
  auto person =
      node("Person", "alice", std::nullopt, "other", "updated_at = now() - interval '2 days'");
  auto repo = node("Repo", "zindo", std::nullopt, "w", "updated_at = now() - interval '3 days'");
  auto d1 = node("Decision", "D1", "b", "w");
  auto d2 = node("Decision", "D2", "b", "w");
  // Also in the other workspace and linked to d1, but a Note is not an anchor, so the link does
  // not pull it in.
  auto outside = node("Note", "Far", "b", "other");
  edge(d1, person, "AUTHORED_BY");
  edge(d1, repo, "IN_REPO");
  edge(d2, repo, "IN_REPO");
  edge(d2, d1, "RELATES_TO");
  edge(d1, outside, "RELATES_TO");

  auto g = subgraph(*kg, std::string("w"), 200);
  ASSERT_TRUE(g) << g.error().message;
  // repo is listed by the workspace and anchors both decisions: it appears once.
  ASSERT_EQ(g->nodes.size(), 4u);
  // Anchors from elsewhere come after the listed nodes and are not sorted in by age: person is
  // newer than repo, yet stands last.
  EXPECT_EQ(g->nodes.back().id, person);
  EXPECT_TRUE(has(g->nodes, repo));
  EXPECT_FALSE(has(g->nodes, outside));
  // Five edges were made; the one to outside is dropped because only one of its ends is in the
  // result.
  EXPECT_EQ(g->edges.size(), 4u);
  for (const auto& e : g->edges) EXPECT_NE(e.to, outside);
}

}  // namespace
}  // namespace zindo::kg
