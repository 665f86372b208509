/*
 * Checks how a prompt becomes a context pack, first in pieces and then as a whole. Path tokens are
 * taken from the prompt, nodes are rendered as single lines with an age, and lines are packed
 * between a fixed header and footer within a size budget. The pure functions are tested without a
 * database and take the current time as an argument, so their output is exact. The GraphTest cases
 * run context_pack on seeded nodes and check which facts it picks and in what order.
 */
#include "kg/context.hpp"

#include <gtest/gtest.h>

#include "kg/tests/graph_fixture.hpp"

namespace zindo::kg {
namespace {

using testing::GraphTest;
using Texts = std::vector<std::string>;
using std::chrono::hours;

TEST(PathTokens, TakesFileNamesAndPathsOnly) {
  struct Case {
    const char* text;
    size_t max;
    Texts want;
  } cases[] = {
      {"fix src/lib.rs and `main.rs`, https://example.com/a.html", 4, {"src/lib.rs", "main.rs"}},
      {"see README.md: file.tar.gz .github/workflows",
       4,
       {"README.md", "file.tar.gz", ".github/workflows"}},
      {"release-1.2 .env notes.backup1 //comment //lib.rs", 4, {"//lib.rs"}},
      {"a.rs b.rs c.rs d.rs e.rs f.rs", 4, {"a.rs", "b.rs", "c.rs", "d.rs"}},
      {"x.rs x.rs (y.py) [z.go] {w.c}<v.h>;u.js\u3000t.ts",
       8,
       {"x.rs", "y.py", "z.go", "w.c", "v.h", "u.js", "t.ts"}},
      {"**why.md?!", 4, {"why.md"}},
      {"ok then", 4, {}},
      {"ab", 4, {}},
      {"http://x.io/y.rs httpd.conf", 4, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_path_tokens(c.text, c.max), c.want) << c.text;
}

TEST(NodeLine, RendersKindBodyAndDetails) {
  KgNode d;
  d.kind = NodeKind::Decision;
  d.label = "Use bounded queues";
  d.body = "Producers block when full.";
  d.created_by_agent = "reviewer-2";
  // A fixed moment, so that the ages in the expected lines do not depend on when the test runs.
  Timestamp now{std::chrono::seconds(1'700'000'000)};
  d.updated_at = now - hours(3);
  EXPECT_EQ(render_node_line(d, "src/queue.rs", now),
            "- [Decision] Use bounded queues: Producers block when full. (by reviewer-2, 3h ago, "
            "re src/queue.rs)");

  KgNode a;
  a.kind = NodeKind::Attempt;
  a.label = "threads";
  a.outcome = "failure";
  a.shipped_in = "v2";
  a.updated_at = now;
  EXPECT_EQ(render_node_line(a, std::nullopt, now),
            "- [Attempt·failure] threads (0m ago, shipped: v2)");
  // An empty outcome is treated like a missing one, with no dot after the kind. A body of exactly
  // 140 characters is shown whole, without an ellipsis.
  a.outcome = "";
  a.body = std::string(140, 'b');
  EXPECT_EQ(render_node_line(a, std::nullopt, now),
            "- [Attempt] threads: " + std::string(140, 'b') + " (0m ago, shipped: v2)");
  // The é is the 140th character but takes two bytes, so a cut at 140 bytes would split it. It
  // must stay whole, with the ellipsis after it.
  a.body = std::string(139, 'b') + "é\nz";
  EXPECT_EQ(render_node_line(a, std::nullopt, now),
            "- [Attempt] threads: " + std::string(139, 'b') + "é… (0m ago, shipped: v2)");
}

TEST(NodeLine, AgeInMinutesHoursOrDays) {
  struct Case {
    int64_t seconds;
    const char* want;
  } cases[] = {{3599, "59m ago"}, {3600, "1h ago"}, {86399, "23h ago"},
               {86400, "1d ago"}, {-50, "0m ago"},  {0, "0m ago"}};
  // Units change exactly at 3600 and 86400 seconds and fractions are dropped, so 3599 is still 59
  // minutes. A time 50 seconds in the future reads as 0m, not as a negative age.
  for (auto c : cases) EXPECT_EQ(age_text(c.seconds), c.want) << c.seconds;
}

TEST(PackText, FillsTenLinesInTheBudgetThenCountsTheRest) {
  // Twelve short lines are well within the size budget, so the limit of ten lines is what stops
  // the filling, and the two left over are counted.
  Texts twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("- fact " + std::to_string(i));
  auto p = render_context_pack(twelve);
  EXPECT_EQ(p.lines, 10u);
  std::string want(kPackHeader);
  for (int i = 0; i < 10; ++i) want += twelve[i] + "\n";
  want += "(+2 more matched this prompt but did not fit — kg.query for the rest.)\n";
  want += kPackFooter;
  EXPECT_EQ(p.text, want);

  // With exactly ten lines nothing is left over, so the counting line must be absent.
  Texts ten(twelve.begin(), twelve.begin() + 10);
  auto exact = render_context_pack(ten);
  EXPECT_EQ(exact.lines, 10u);
  EXPECT_EQ(exact.text.find("more matched"), std::string::npos);
  EXPECT_TRUE(exact.text.ends_with(kPackFooter));

  // No facts give no text at all, not a header and footer around nothing.
  EXPECT_EQ(render_context_pack({}).text, "");
  EXPECT_EQ(kPackHeader.size(), 62u);
  EXPECT_EQ(kPackFooter.size(), 139u);
}

TEST(PackText, ALineThatDoesNotFitEndsTheFilling) {
  // The longest single line that fits: with its line break, the 62-byte header and the 139-byte
  // footer it makes 1940 bytes.
  auto fits = std::string(1738, 'a');
  EXPECT_EQ(render_context_pack({fits}).lines, 1u);
  // One byte more and the first line is rejected. The short line after it is not tried, so both
  // are counted as left over, and the header and footer still appear.
  auto big = render_context_pack({fits + "a", "short"});
  EXPECT_EQ(big.lines, 0u);
  EXPECT_EQ(big.text, std::string(kPackHeader) +
                          "(+2 more matched this prompt but did not fit — kg.query for the "
                          "rest.)\n" +
                          std::string(kPackFooter));
  // A long second line stops the filling even though a later one would fit.
  auto mid = render_context_pack({std::string(1000, 'a'), std::string(800, 'b'), "c"});
  // Together the first two lines need 1802 bytes with their line breaks, against the 1739 that fit
  // above.
  EXPECT_EQ(mid.lines, 1u);
}

TEST_F(GraphTest, PackPutsFileFactsFirstAndGivesEachNodeOneLine) {
  auto file = node("File", "src/queue.rs");
  auto about = node("Decision", "Use bounded queues", "Producers block when full.", "w1");
  auto outward = node("Note", "queue mentions", "queue backpressure", "w1");
  // Named by the prompt's path through this edge, the decision becomes a file fact and must come
  // first.
  edge(about, file, "ABOUT");
  edge(file, outward, "IN_REPO");  // not an ABOUT edge: no file fact
  auto searched =
      node("Attempt", "unbounded backpressure", "queue grew", "w1", "outcome = 'failure'");
  // This node and the next two contain the searched word but must stay out: two for their kind,
  // the third for its workspace.
  node("Person", "backpressure expert");
  node("File", "backpressure/notes.md");
  node("Note", "backpressure in w2", "x", "w2");

  auto pack = context_pack(*kg, "w1", "Why does src/queue.rs block? Think about backpressure.");
  // Three ids for three nodes: the decision shares the word "block" with the prompt, yet is listed
  // once even if the text search finds it too. The order of the other two is left open, so they
  // are looked up by id.
  EXPECT_EQ(pack.fact_ids.size(), 3u);
  ASSERT_FALSE(pack.fact_ids.empty());
  EXPECT_EQ(pack.fact_ids[0], about);
  EXPECT_NE(std::find(pack.fact_ids.begin(), pack.fact_ids.end(), searched), pack.fact_ids.end());
  EXPECT_NE(std::find(pack.fact_ids.begin(), pack.fact_ids.end(), outward), pack.fact_ids.end());
  EXPECT_TRUE(pack.text.starts_with(std::string(kPackHeader) +
                                    "- [Decision] Use bounded queues: Producers block when full. "
                                    "(0m ago, re src/queue.rs)\n"))
      << pack.text;
  // A fact found by text search carries no "re" part, unlike the file fact above.
  EXPECT_NE(pack.text.find("- [Attempt·failure] unbounded backpressure: queue grew (0m ago)\n"),
            std::string::npos)
      << pack.text;
  EXPECT_EQ(pack.text.find("expert"), std::string::npos);
  EXPECT_EQ(pack.text.find("notes.md"), std::string::npos);
  EXPECT_EQ(pack.text.find("in w2"), std::string::npos);
  EXPECT_TRUE(pack.text.ends_with(kPackFooter));
}

TEST_F(GraphTest, PackWithNothingToLookUpOrNoDatabaseIsEmpty) {
  // The note repeats the prompt word for word, yet nothing is looked up: "ok" is shorter than
  // three bytes and "then" is a stop word.
  node("Note", "ok then", "ok then");
  auto none = context_pack(*kg, std::nullopt, "ok then");
  EXPECT_EQ(none.text, "");
  EXPECT_TRUE(none.fact_ids.empty());

  pg::PoolOptions o;
  o.acquire_timeout = std::chrono::milliseconds(200);
  auto down = pg::Pool::open("postgres://u:p@127.0.0.1:1/db", o, false);
  // The prompt has both a path and search words, so there is something to look up and the empty
  // pack comes from the failed connection.
  auto offline = context_pack(KnowledgeGraph(*down), "w1", "explain src/lib.rs caching please");
  EXPECT_EQ(offline.text, "");
  EXPECT_TRUE(offline.fact_ids.empty());
}

TEST_F(GraphTest, PackIdsFollowTheLinesShown) {
  for (int i = 0; i < 12; ++i) node("Note", "widget fact " + std::to_string(i), "widget");
  // The notes contain "widget" but not "tell" or "things", so they are found only if one matching
  // word is enough.
  auto pack = context_pack(*kg, std::nullopt, "tell me about widget things");
  // The ids cover the ten lines shown, not the two facts that are merely counted.
  EXPECT_EQ(pack.fact_ids.size(), 10u);
  EXPECT_NE(pack.text.find("(+2 more matched"), std::string::npos);
}

}  // namespace
}  // namespace zindo::kg
