/*
 * Tests the reading side of the graph: text queries, context packs, walks along edges and lookups
 * by file. The fixture's node, edge and sql fill the database, and results are mostly reduced to
 * ids, compared in order where ranking matters and sorted where it does not. A query tries full
 * text, then single keywords, then a fragment of the label, and a ready embedding model adds a
 * vector list that is merged with the text hits. The edge functions differ in direction, depth and
 * treatment of archived nodes, so what holds for one need not hold for the next.
 */
#include "kg/recall.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "kg/context.hpp"
#include "kg/tests/embed_fixture.hpp"
#include "kg/tests/graph_fixture.hpp"

namespace zindo::kg {
namespace {

using testing::GraphTest;
using Ids = std::vector<std::string>;

Ids ids_of(const std::vector<KgNode>& nodes) {
  Ids out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}
// Meant for both sides of a comparison in which order plays no part.
Ids sorted(Ids v) {
  std::sort(v.begin(), v.end());
  return v;
}

QueryReq q(std::string text) {
  QueryReq r;
  r.query = std::move(text);
  return r;
}

TEST_F(GraphTest, QueryFindsByFullTextThenKeywordsThenLabel) {
  // An empty graph gives a good, empty result and no error.
  auto empty = query(*kg, q("anything at all"));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());

  auto docker = node("Note", "Docker setup", "The compose file lives in deploy/.");
  // The later search for "  ache pol " is trimmed and then found inside "Cache policy", though it
  // holds no whole word of the label.
  auto cache = node("Decision", "Cache policy", "Evict least recently used.");
  auto fts = query(*kg, q("compose file"));
  EXPECT_EQ(ids_of(*fts), Ids{docker});
  // Every word must match in the first search; the retry takes any keyword.
  EXPECT_EQ(ids_of(*query(*kg, q("How do I configure the Docker compose thing?"))), Ids{docker});
  // No word matches: the label fallback finds the fragment, case-insensitively.
  EXPECT_EQ(ids_of(*query(*kg, q("  ache pol "))), Ids{cache});
  EXPECT_TRUE(query(*kg, q("zzz qqq"))->empty());
}

TEST_F(GraphTest, QueryWithBlankTextListsTheNewestWithinTheFilters) {
  // The hour between the two nodes makes the order by updated_at certain.
  auto older =
      node("Note", "older", std::nullopt, std::nullopt, "updated_at = now() - interval '1 hour'");
  auto newer = node("Note", "newer");
  node("Note", "archived", std::nullopt, std::nullopt, "archived_at = now()");
  EXPECT_EQ(ids_of(*query(*kg, q("   "))), (Ids{newer, older}));
  EXPECT_EQ(ids_of(*query(*kg, q(""))), (Ids{newer, older}));
}

TEST_F(GraphTest, QueryLimitsScopeKindAndSupersession) {
  // Sixty matches are more than the cap, so a limit of 100 is cut to 50, while no limit gives 10.
  sql("INSERT INTO kg_node (kind, label, body) SELECT 'Note', 'bulk ' || i, 'widget' "
      "FROM generate_series(1, 60) i");
  auto with = [](int64_t limit) {
    auto r = q("widget");
    r.limit = limit;
    return r;
  };
  EXPECT_EQ(query(*kg, q("widget"))->size(), 10u);
  EXPECT_EQ(query(*kg, with(100))->size(), 50u);
  EXPECT_EQ(query(*kg, with(3))->size(), 3u);
  EXPECT_TRUE(query(*kg, with(0))->empty());
  // Zero is taken literally, but a negative limit is neither raised nor ignored: it comes back as
  // an error that names LIMIT.
  auto negative = query(*kg, with(-1));
  ASSERT_FALSE(negative);
  EXPECT_NE(negative.error().message.find("LIMIT"), std::string::npos) << negative.error().message;

  // A query from w1 sees its own nodes and those of "global", but not those of w2.
  auto w1 = node("Decision", "gadget w1", std::nullopt, "w1");
  auto w2 = node("Decision", "gadget w2", std::nullopt, "w2");
  auto glob = node("Decision", "gadget global", std::nullopt, "global");
  auto r = q("gadget");
  r.workspace_id = "w1";
  EXPECT_EQ(sorted(ids_of(*query(*kg, r))), sorted({w1, glob}));
  // The scope is compared exactly, so "ALL" does not lift the workspace filter as "all" does.
  r.scope = "ALL";
  EXPECT_EQ(sorted(ids_of(*query(*kg, r))), sorted({w1, glob}));
  r.scope = "all";
  EXPECT_EQ(sorted(ids_of(*query(*kg, r))), sorted({w1, w2, glob}));
  r.scope.reset();
  // An empty workspace id filters nothing, so all three come back without any scope.
  r.workspace_id = "";
  EXPECT_EQ(query(*kg, r)->size(), 3u);
  // The kind is case-sensitive as well: "decision" finds none of the three decisions.
  r.kind = "decision";
  EXPECT_TRUE(query(*kg, r)->empty());
  r.kind = "Decision";
  EXPECT_EQ(query(*kg, r)->size(), 3u);

  // The edge runs from the newer node to the one it replaces, so w2 drops out until superseded
  // nodes are asked for.
  edge(w1, w2, "SUPERSEDES");
  r.kind.reset();
  EXPECT_EQ(sorted(ids_of(*query(*kg, r))), sorted({w1, glob}));
  r.include_superseded = true;
  EXPECT_EQ(query(*kg, r)->size(), 3u);
}

TEST_F(GraphTest, QueryWorksWithoutTheVectorExtension) {
  // CASCADE also drops the columns that use the extension's types, so the text search must work
  // without the embedding column.
  sql("DROP EXTENSION vector CASCADE");
  auto n = node("Note", "still searchable", "text");
  EXPECT_EQ(ids_of(*query(*kg, q("searchable"))), Ids{n});
}

TEST_F(GraphTest, QueryAndPackFuseTheVectorListWhenAModelIsReady) {
  testing::EmbedderHome home(testing::tiny_model(384, false));
  embed::warm();
  // The model may become ready only after warm() has returned, so the test waits before it embeds
  // or searches.
  ASSERT_TRUE(testing::wait_until(embed::is_ready));
  auto by_text = node("Note", "zebra crossing", "stripes");
  auto by_vector = node("Decision", "unrelated title", "nothing in common");
  // by_vector is given the vector of the very text searched for below, and shares no word with it.
  // Only the vector list can bring it in, and there it is as near as possible.
  auto v = embed::try_embed("zebra crossing rules");
  ASSERT_TRUE(v);
  sql("UPDATE kg_node SET embedding = '" + embed::to_pgvector(*v) + "' WHERE id = '" + by_vector +
      "'");
  // by_text is first: it leads the text list, by_vector only the vector list.
  EXPECT_EQ(ids_of(*query(*kg, q("zebra crossing rules"))), (Ids{by_text, by_vector}));
  auto pack = context_pack(*kg, std::nullopt, "what are the zebra crossing rules here");
  EXPECT_EQ(pack.fact_ids, (Ids{by_text, by_vector}));

  // A vector search that fails only loses its list.
  sql("DROP EXTENSION vector CASCADE");
  EXPECT_EQ(ids_of(*query(*kg, q("zebra crossing rules"))), Ids{by_text});
}

TEST_F(GraphTest, RelatedWalksOutgoingEdgesToABoundedDepth) {
  // a -> b -> c -> d -> e -> f -> g, and b -RELATES_TO-> x
  Ids chain;
  for (const char* l : {"a", "b", "c", "d", "e", "f", "g"}) chain.push_back(node("Note", l));
  for (size_t i = 0; i + 1 < chain.size(); ++i) edge(chain[i], chain[i + 1], "ABOUT");
  auto x = node("Note", "x");
  edge(chain[1], x, "RELATES_TO");
  auto walk = [&](std::optional<int32_t> depth, std::optional<std::string> type = {}) {
    RelatedReq r{chain[0], std::move(type), depth};
    auto out = related(*kg, r);
    EXPECT_TRUE(out) << out.error().message;
    return sorted(ids_of(*out));
  };
  // The depth is held between 1 and 5 and defaults to 2. So 0 and -3 act like 1, and 9 stops at f,
  // five edges from a, leaving out g.
  EXPECT_EQ(walk(1), Ids{chain[1]});
  EXPECT_EQ(walk(0), Ids{chain[1]});
  EXPECT_EQ(walk(-3), Ids{chain[1]});
  EXPECT_EQ(walk(std::nullopt), sorted({chain[1], chain[2], x}));
  EXPECT_EQ(walk(9), sorted({chain[1], chain[2], chain[3], chain[4], chain[5], x}));
  // The type applies to the edges walked: x hangs on a RELATES_TO edge and is no longer reached.
  EXPECT_EQ(walk(std::nullopt, "ABOUT"), sorted({chain[1], chain[2]}));
  // Only incoming edges: nothing.
  EXPECT_TRUE(related(*kg, RelatedReq{chain[6], std::nullopt, std::nullopt})->empty());
}

TEST_F(GraphTest, RelatedListsACycleOnce) {
  auto a = node("Note", "A"), b = node("Note", "B");
  edge(a, b, "RELATES_TO");
  edge(b, a, "RELATES_TO");
  // The second step leads from B back to A, so the starting node is listed too, but once.
  auto out = related(*kg, RelatedReq{a, std::nullopt, 2});
  EXPECT_EQ(sorted(ids_of(*out)), sorted({a, b}));
}

TEST_F(GraphTest, NeighborsComeBothWaysAndASelfEdgeTwice) {
  auto a = node("Note", "A"),
       b = node("Note", "B", std::nullopt, std::nullopt, "archived_at = now()");
  edge(a, b, "ABOUT");
  edge(b, a, "RELATES_TO");
  edge(a, a, "RELATES_TO");
  // There is one entry for each end of an edge at the node: three edges give four entries, as the
  // self edge both leaves and enters. B is listed although it is archived.
  auto out = neighbors(*kg, a);
  ASSERT_TRUE(out) << out.error().message;
  std::vector<std::string> seen;
  for (const auto& n : *out) seen.push_back(n.node.label + " " + n.edge_type + " " + n.direction);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (Ids{"A RELATES_TO in", "A RELATES_TO out", "B ABOUT out", "B RELATES_TO in"}));
}

TEST_F(GraphTest, AboutFileMatchesWholeTrailingPathComponents) {
  // The ages of three, two and one minutes fix the expected order, newest first.
  auto exact = node("File", "src/lib.rs", std::nullopt, std::nullopt,
                    "created_at = now() - interval '3 minutes'");
  auto deeper = node("File", "crates/x/src/lib.rs", std::nullopt, std::nullopt,
                     "created_at = now() - interval '2 minutes'");
  auto shorter = node("File", "lib.rs", std::nullopt, std::nullopt,
                      "created_at = now() - interval '1 minute'");
  node("File", "xsrc/lib.rs");
  node("Note", "src/lib.rs notes");
  // Blanks, "./" and the last slash are removed, leaving src/lib.rs. A longer path ending in these
  // components matches, and so does the shorter lib.rs. xsrc/lib.rs does not, because the match
  // would begin in the middle of a folder name.
  auto out = about_file(*kg, "  ./src/lib.rs/ ");
  ASSERT_TRUE(out) << out.error().message;
  Ids got;
  for (const auto& f : *out) got.push_back(f.file.id);
  EXPECT_EQ(got, (Ids{shorter, deeper, exact}));
  // Nothing is left of this path after trimming, and an empty path must match no file instead of
  // every one.
  EXPECT_TRUE(about_file(*kg, " / ")->empty());
  EXPECT_TRUE(about_file(*kg, "src/LIB.rs")->empty());
}

TEST_F(GraphTest, AboutFileKeepsTheFirst24LiveNeighbours) {
  auto file = node("File", "big.rs");
  for (int i = 0; i < 35; ++i) {
    // i % 7 == 3 holds for 3, 10, 17, 24 and 31, so 30 of the 35 notes are live. Cutting to 24
    // before dropping the archived ones would leave 21 in order of creation, so the filter has to
    // come first.
    auto n = node("Note", "n" + std::to_string(i), std::nullopt, std::nullopt,
                  i % 7 == 3 ? "archived_at = now()" : "");
    edge(n, file, "ABOUT");
  }
  auto out = about_file(*kg, "big.rs");
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].neighbors.size(), 24u);
  for (const auto& n : (*out)[0].neighbors) EXPECT_FALSE(n.node.archived_at);
}

TEST_F(GraphTest, LinksForReportsBothDirections) {
  // An empty list of ids is allowed and gives an empty result.
  EXPECT_TRUE(links_for(*kg, {})->empty());
  auto a = node("Decision", "A"), f = node("File", "f.rs"), b = node("Decision", "B");
  edge(a, f, "ABOUT");
  edge(b, a, "SUPERSEDES");
  auto out = links_for(*kg, {a});
  ASSERT_TRUE(out) << out.error().message;
  Ids seen;
  for (const auto& l : *out)
    seen.push_back(l.node_id.substr(0, 0) + l.edge_type + " " + l.direction + " " +
                   std::string(to_string(l.kind)) + " " + l.label);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (Ids{"ABOUT out File f.rs", "SUPERSEDES in Decision B"}));
  // node_id is the node that was asked about, while kind and label describe the other end of the
  // edge.
  for (const auto& l : *out) EXPECT_EQ(l.node_id, a);
}

}  // namespace
}  // namespace zindo::kg
