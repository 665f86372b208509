/*
 * Exercises the life of a node's body: forget archives the node, compaction_candidates picks
 * bodies worth shortening, compact swaps a body for a summary and keeps a snapshot, and restore
 * puts the snapshot back. Nodes are named by id or by title, and a name that matches nothing gives
 * an empty optional, while a refused summary gives an error. The tests read columns back from the
 * database, so they check what was stored as well as what was returned.
 */
#include "kg/compact.hpp"

#include <gtest/gtest.h>

#include "kg/tests/graph_fixture.hpp"

namespace zindo::kg {
namespace {

using testing::GraphTest;

// Just past the age limit for compaction: 31 days qualifies, while the 29 days used below does
// not.
constexpr const char* kOld = "updated_at = now() - interval '31 days'";

TEST_F(GraphTest, ForgetArchivesAndAppendsTheReason) {
  // The four nodes differ in body and reason: text with a reason, text without one, a null body,
  // and a reason that is present but empty.
  auto with = node("Note", "obsolete fact", "x");
  auto without = node("Note", "plain fact", "y");
  auto bodiless = node("Decision", "bodiless", std::nullopt);
  auto empty = node("Note", "empty reason", "z");

  EXPECT_EQ(*forget(*kg, "obsolete fact", "obsolete"), "obsolete fact");
  EXPECT_EQ(col(with, "body"), "x\n\n[forgotten: obsolete]");
  EXPECT_NE(col(with, "archived_at"), "<null>");
  // No reason leaves the body untouched, whereas the empty reason further down still appends its
  // marker.
  EXPECT_EQ(*forget(*kg, without, std::nullopt), "plain fact");
  EXPECT_EQ(col(without, "body"), "y");
  // Titles match without regard to case. The null body counts as empty text, so the result starts
  // with the two line breaks of the separator instead of staying null.
  EXPECT_EQ(*forget(*kg, "BODILESS", "gone"), "bodiless");
  EXPECT_EQ(col(bodiless, "body"), "\n\n[forgotten: gone]");
  EXPECT_EQ(*forget(*kg, "empty reason", ""), "empty reason");
  EXPECT_EQ(col(empty, "body"), "z\n\n[forgotten: ]");

  // Already archived: by id and by title, nothing matches.
  EXPECT_EQ(*forget(*kg, with, "again"), std::nullopt);
  EXPECT_EQ(*forget(*kg, "obsolete", "again"), std::nullopt);
  EXPECT_EQ(col(with, "body"), "x\n\n[forgotten: obsolete]");
  // Anchors are not knowledge: a title fragment never names them.
  node("File", "src/lib.rs");
  EXPECT_EQ(*forget(*kg, "src/lib.rs", std::nullopt), std::nullopt);
}

TEST_F(GraphTest, CompactionCandidatesAreOldLongLiveUnsupersededLevelZero) {
  // The two lengths straddle the minimum: 800 characters qualify and 799 do not.
  std::string b800(800, 'a'), b799(799, 'a');
  auto yes = node("Note", "long old", b800, "w1", kOld);
  auto longer = node("Decision", "longer old", std::string(900, 'b'), "global", kOld);
  node("Note", "unicode length", std::string(400, 'a') + std::string(200, 'x') + "éééé", "w1",
       kOld);  // 604 characters in more bytes: not long enough
  node("Note", "short", b799, "w1", kOld);
  node("Note", "recent", b800, "w1", "updated_at = now() - interval '29 days'");
  node("Note", "compacted", b800, "w1", std::string(kOld) + ", compaction_level = 1");
  node("Note", "archived", b800, "w1", std::string(kOld) + ", archived_at = now()");
  // Old and long enough in itself, this node is left out only because of the edge that the next
  // line adds.
  auto sup = node("Note", "superseded", b800, "w1", kOld);
  edge(node("Note", "replacement"), sup, "SUPERSEDES");
  node("Note", "no workspace", b800, std::nullopt, kOld);
  node("Note", "other workspace", b800, "w2", kOld);
  node("File", "a/file", b800, "w1", kOld);

  // A workspace search also takes global nodes, but neither those of w2 nor those without a
  // workspace. The longest body comes first, so 900 precedes 800.
  auto in_w1 = compaction_candidates(*kg, "w1", 20);
  ASSERT_TRUE(in_w1) << in_w1.error().message;
  ASSERT_EQ(in_w1->size(), 2u);
  EXPECT_EQ((*in_w1)[0].id, longer);
  EXPECT_EQ((*in_w1)[0].length, 900);
  EXPECT_EQ((*in_w1)[0].kind, "Decision");
  EXPECT_EQ((*in_w1)[1].id, yes);
  EXPECT_EQ((*in_w1)[1].body, b800);

  // Without a workspace the two nodes above are joined by the workspace-less one and the one in
  // w2, which makes four.
  EXPECT_EQ(compaction_candidates(*kg, std::nullopt, 20)->size(), 4u);
  // Limits below one are raised to one, so zero and negative values still return a single
  // candidate.
  EXPECT_EQ(compaction_candidates(*kg, std::nullopt, 0)->size(), 1u);
  EXPECT_EQ(compaction_candidates(*kg, std::nullopt, -5)->size(), 1u);
}

TEST_F(GraphTest, CompactionCandidateLimitIsAtMostFifty) {
  // Inserts 55 qualifying rows, more than the cap, so that the 50 returned for a request of 60
  // come from the cap and not from a lack of rows.
  sql("INSERT INTO kg_node (kind, label, body, updated_at) SELECT 'Note', 'n' || i, "
      "repeat('x', 800), now() - interval '40 days' FROM generate_series(1, 55) i");
  EXPECT_EQ(compaction_candidates(*kg, std::nullopt, 60)->size(), 50u);
}

TEST_F(GraphTest, CompactKeepsASnapshotAndRestoreBringsItBackOnce) {
  auto id = node("Note", "Long note", std::string(1000, 'o'), "w1", kOld);
  auto updated_before = col(id, "updated_at");

  // A summary may take at most three quarters of the old bytes: 1000 allows 750, so 751 is refused
  // before any snapshot is written.
  auto too_long = compact(*kg, "Long note", std::string(751, 's'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message,
            "summary saves too little to be worth a level of remove: 751 bytes against 1000 — "
            "needs to be 750 or under. Summarize harder, or leave it alone.");
  EXPECT_EQ(value("SELECT count(*) FROM kg_node_snapshot"), "0");

  // The spaces and the line break around the summary are trimmed before it is measured; otherwise
  // 753 bytes would be over the limit.
  auto done = compact(*kg, "long NOTE", "  " + std::string(750, 's') + "\n");
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_TRUE(*done);
  EXPECT_EQ((*done)->label, "Long note");
  EXPECT_EQ((*done)->level, 1);
  EXPECT_EQ((*done)->old_bytes, 1000);
  EXPECT_EQ((*done)->new_bytes, 750);
  EXPECT_EQ(col(id, "body"), std::string(750, 's'));
  EXPECT_EQ(col(id, "compaction_level"), "1");
  EXPECT_EQ(col(id, "original_bytes"), "1000");
  EXPECT_NE(col(id, "compacted_at"), "<null>");
  // Compaction must not make the node look freshly edited, since age decides what is listed
  // elsewhere.
  EXPECT_EQ(col(id, "updated_at"), updated_before);
  // The snapshot holds the state before the change: level 0, the label and the full 1000-byte
  // body.
  EXPECT_EQ(value("SELECT compaction_level || ':' || label || ':' || length(body) "
                  "FROM kg_node_snapshot WHERE node_id = '" +
                  id + "'"),
            "0:Long note:1000");

  auto again = compact(*kg, id, "short");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "\"Long note\" has already been compacted — summarizing a summary drifts further "
            "from what was actually said with nothing to show for it. kg.restore puts the "
            "original back if this one lost something.");

  // Restoring clears the compaction columns and deletes the snapshot, so a second restore finds
  // nothing to put back.
  EXPECT_EQ(*restore(*kg, "Long note"), "Long note");
  EXPECT_EQ(col(id, "body"), std::string(1000, 'o'));
  EXPECT_EQ(col(id, "compaction_level"), "0");
  EXPECT_EQ(col(id, "original_bytes"), "<null>");
  EXPECT_EQ(col(id, "compacted_at"), "<null>");
  EXPECT_EQ(value("SELECT count(*) FROM kg_node_snapshot"), "0");
  EXPECT_EQ(*restore(*kg, "Long note"), std::nullopt);
}

TEST_F(GraphTest, CompactRefusalsAndMisses) {
  auto tiny = node("Note", "three bytes", "abc");
  node("Note", "one byte", "a");
  // No node has this name, yet the answer is an error and not a miss: the empty summary is refused
  // first. The ideographic space U+3000 counts as blank too.
  EXPECT_EQ(compact(*kg, "nothing", " \n\u3000").error().message,
            "refusing to compact to an empty body");
  // The limit rounds down: three quarters of 3 bytes is 2.25, so 2 bytes pass, and for 1 byte it
  // is 0, so no summary can pass.
  EXPECT_TRUE(compact(*kg, "three bytes", "ab").value());
  EXPECT_EQ(col(tiny, "body"), "ab");
  EXPECT_EQ(compact(*kg, "one byte", "x").error().message,
            "summary saves too little to be worth a level of remove: 1 bytes against 1 — "
            "needs to be 0 or under. Summarize harder, or leave it alone.");
  EXPECT_EQ(*compact(*kg, "no such node", "x"), std::nullopt);
  auto archived =
      node("Note", "archived", std::string(100, 'a'), std::nullopt, "archived_at = now()");
  EXPECT_EQ(*compact(*kg, archived, "x"), std::nullopt);
  // Restore of a node never compacted changes nothing.
  auto plain = node("Note", "plain", "body");
  EXPECT_EQ(*restore(*kg, "plain"), std::nullopt);
  EXPECT_EQ(col(plain, "body"), "body");
}

TEST_F(GraphTest, RestoreByIdReachesAnArchivedNode) {
  auto id = node("Note", "to archive", std::string(100, 'x'));
  ASSERT_TRUE(compact(*kg, id, "short").value());
  // Forgetting without a reason adds no text to the summary, and the snapshot survives the
  // archiving.
  ASSERT_TRUE(forget(*kg, id, std::nullopt).value());
  EXPECT_EQ(*restore(*kg, id), "to archive");
  EXPECT_EQ(col(id, "body"), std::string(100, 'x'));
  // Restore brings back the body only; the node stays archived.
  EXPECT_NE(col(id, "archived_at"), "<null>");
}

}  // namespace
}  // namespace zindo::kg
