/*
 * Compares the text of workspace_brief with seeded graphs, whole where the layout matters and by
 * fragments where only the list lengths do. Tests seed nodes, and edges where needed, through the
 * fixture, then read the brief for w1. The last argument of node is SQL that sets columns; ages
 * are set that way because updated_at decides the order within a section.
 */
#include "kg/brief.hpp"

#include <gtest/gtest.h>

#include "kg/tests/graph_fixture.hpp"

namespace zindo::kg {
namespace {

using testing::GraphTest;

TEST_F(GraphTest, BriefOfAnEmptyWorkspaceOrAnUnreachableDatabaseIsEmpty) {
  node("Decision", "elsewhere", "b", "w2");
  EXPECT_EQ(workspace_brief(*kg, "w1"), "");
  pg::PoolOptions o;
  o.acquire_timeout = std::chrono::milliseconds(300);
  // The pool opens although no database can be reached, so the failure shows only when the brief
  // reads, and it must come back as an empty string.
  auto down = pg::Pool::open("postgres://u:p@127.0.0.1:1/db", o, false);
  ASSERT_TRUE(down);
  EXPECT_EQ(workspace_brief(KnowledgeGraph(*down), "w1"), "");
}

TEST_F(GraphTest, BriefWithOneFailedAttemptIsFourLines) {
  // Sections without entries leave no heading behind, and a null body leaves no colon after the
  // label.
  node("Attempt", "tried threads", std::nullopt, "w1", "outcome = 'failure'");
  EXPECT_EQ(workspace_brief(*kg, "w1"),
            "Shared knowledge graph. What's already known in this workspace:\n"
            "\n"
            "Approaches already tried (don't repeat these):\n"
            "- tried threads (failure)\n");
}

TEST_F(GraphTest, BriefLaysOutItsThreeSections) {
  auto t = [](int minutes) {
    return "updated_at = now() - interval '" + std::to_string(minutes) + " minutes'";
  };
  auto full = node("Decision", "Use bounded queues", "Producers block.", "w1",
                   t(10) + ", shipped_in = 'v1.2'");
  auto f1 = node("File", "src/queue.rs");
  auto f2 = node("Note", "src/queue.rs", std::nullopt, "w9");  // same label, other node
  // Three ABOUT edges give two names after "re": equal labels are merged, and src/main.rs comes
  // first although its edge is added last.
  edge(full, f1, "ABOUT");
  edge(full, f2, "ABOUT");
  edge(full, node("File", "src/main.rs"), "ABOUT");
  node("Decision", "Bare", "", "global", t(20));
  // At one minute old this would head the decisions if the SUPERSEDES edge did not hide it.
  auto old = node("Decision", "Newest but replaced", "x", "w1", t(1));
  edge(node("Decision", "Replacement", std::nullopt, "w1", t(30)), old, "SUPERSEDES");
  node("Note", "Tabs", "Indent with tabs.\nAlways.", "w1", t(5));
  node("Interface", "API v2", std::nullopt, "global", t(6));
  node("Note", "Archived note", "x", "w1", "archived_at = now()");
  // Global decisions and conventions reach w1, but a global attempt does not, and neither does a
  // successful one.
  node("Attempt", "Global attempt", "x", "global", "outcome = 'failure'");
  node("Attempt", "Worked", "x", "w1", "outcome = 'success'");
  // A null outcome prints as "unknown", an empty one as bare parentheses.
  node("Attempt", "No outcome", "why", "w1", t(7));
  node("Attempt", "Empty outcome", std::nullopt, "w1", t(8) + ", outcome = ''");
  EXPECT_EQ(
      workspace_brief(*kg, "w1"),
      "Shared knowledge graph. What's already known in this workspace:\n"
      "\n"
      "Decisions on record (current — superseded ones excluded):\n"
      "- Use bounded queues: Producers block. [re src/main.rs, src/queue.rs] [shipped: v1.2]\n"
      "- Bare\n"
      "- Replacement\n"
      "\n"
      "Conventions & facts on record:\n"
      "- Tabs: Indent with tabs.\nAlways.\n"
      "- API v2\n"
      "\n"
      "Approaches already tried (don't repeat these):\n"
      "- No outcome (unknown): why\n"
      "- Empty outcome ()\n");
}

TEST_F(GraphTest, BriefShowsOnlyTheNewestOfEachList) {
  // Item i is i minutes old, so the cuts fall after six decisions, five notes and six attempts.
  for (int i = 1; i <= 7; ++i) {
    auto age = "updated_at = now() - interval '" + std::to_string(i) + " minutes'";
    node("Decision", "d" + std::to_string(i), std::nullopt, "w1", age);
    node("Note", "n" + std::to_string(i), std::nullopt, "w1", age);
    node("Attempt", "a" + std::to_string(i), std::nullopt, "w1", age + ", outcome = 'partial'");
  }
  auto brief = workspace_brief(*kg, "w1");
  for (const char* shown : {"- d6\n", "- n5\n", "- a6 (partial)\n"})
    EXPECT_NE(brief.find(shown), std::string::npos) << shown;
  for (const char* hidden : {"- d7", "- n6", "- a7"})
    EXPECT_EQ(brief.find(hidden), std::string::npos) << hidden;
}

}  // namespace
}  // namespace zindo::kg
