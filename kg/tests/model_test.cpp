/*
 * Checks how kind names, the column list and database rows turn into records and JSON. The row
 * test needs a Postgres server: it inserts rows, selects them with the shared column list, reads
 * each into a raw record by column name and converts that into the public one. Unknown kinds are
 * accepted and become Note, while rows that do not fit the record are refused with an error that
 * names the column.
 */
#include "kg/model.hpp"

#include <gtest/gtest.h>

#include "kg/lib.hpp"
#include "kg/schema.hpp"
#include "kg/tests/kg_test_util.hpp"

namespace zindo::kg {
namespace {

using zindo::testing::pg_exec;

TEST(NodeKind, ExactNamesOnlyEverythingElseIsNote) {
  // The casts cover the values 0 to 6. A kind added after them is checked only if this bound grows
  // with it.
  for (int i = 0; i < 7; ++i) {
    auto k = static_cast<NodeKind>(i);
    EXPECT_EQ(node_kind_from_str(to_string(k)), k) << to_string(k);
  }
  // Matching is case-sensitive and an unknown name is no error, so a misspelt kind silently reads
  // as Note.
  for (const char* other : {"decision", "NOTE", "Outcome", "Agent", ""})
    EXPECT_EQ(node_kind_from_str(other), NodeKind::Note) << other;
  EXPECT_TRUE(is_knowledge(NodeKind::Interface));
  EXPECT_FALSE(is_knowledge(NodeKind::File));
}

TEST(NodeCols, PrefixedListHasElevenEntries) {
  // The eleven names have 91 characters together and the ten separators of two characters add 20,
  // which gives 111.
  EXPECT_EQ(kNodeCols.size(), 111u);
  EXPECT_EQ(node_cols_prefixed("e"),
            "e.id, e.kind, e.label, e.body, e.workspace_id, e.created_by_agent, e.created_at, "
            "e.updated_at, e.archived_at, e.outcome, e.shipped_in");
}

TEST(RowReaders, NodeAndNeighbourRowsReadIntoRecords) {
  ZINDO_REQUIRE_PG(url);
  ASSERT_TRUE(migrate_schema(url));
  ASSERT_EQ(pg_exec(url,
                    "INSERT INTO kg_node (id, kind, label, created_at, updated_at) VALUES "
                    "('6f1c2a9e-0000-4000-8000-00000000000a', 'Workspace', 'Legacy', "
                    "'2024-05-01 10:00:00.123456+00', '2024-05-01 10:00:00+00'), "
                    "('6f1c2a9e-0000-4000-8000-00000000000b', 'Decision', 'D', "
                    "'2024-05-01 12:00:00.5+02', '2024-05-01 10:00:00.25+00')"),
            "");
  auto kg = KnowledgeGraph::connect(url);
  ASSERT_TRUE(kg);
  auto rows = kg->pool().exec(std::string("SELECT ") + std::string(kNodeCols) +
                              " FROM kg_node ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2);

  auto raw = RawNode::from_row((*rows)[0]);
  ASSERT_TRUE(raw) << raw.error().message;
  KgNode legacy = std::move(*raw).into_kg_node();
  // The stored kind 'Workspace' is not among the known names, so the row still reads, as a Note.
  EXPECT_EQ(legacy.kind, NodeKind::Note);
  // Comparing the dumped text fixes the key order and shows that empty fields are written as null
  // instead of being left out.
  EXPECT_EQ(to_json(legacy).dump(),
            R"({"id":"6f1c2a9e-0000-4000-8000-00000000000a","kind":"Note","label":"Legacy",)"
            R"("body":null,"workspace_id":null,"created_by_agent":null,)"
            R"("created_at":"2024-05-01T10:00:00.123456Z","updated_at":"2024-05-01T10:00:00Z",)"
            R"("archived_at":null,"outcome":null,"shipped_in":null})");
  KgNode d = RawNode::from_row((*rows)[1]).value().into_kg_node();
  // 12:00:00.5 at offset +02 is 10:00:00.5 in UTC. The fraction is padded to .500, while the whole
  // second above prints without one.
  EXPECT_EQ(format_time(d.created_at), "2024-05-01T10:00:00.500Z");
  EXPECT_EQ(format_time(d.updated_at), "2024-05-01T10:00:00.250Z");

  // Postgres names a result column without its table alias, so n.id comes back as "id" and the
  // lookup by name still works. The two literals supply the fields an edge would give.
  auto nb = kg->pool().exec("SELECT " + node_cols_prefixed("n") +
                            ", 'ABOUT' AS edge_type, 'out' AS direction FROM kg_node n LIMIT 1");
  ASSERT_TRUE(nb);
  auto neighbour = RawNeighbor::from_row((*nb)[0]);
  ASSERT_TRUE(neighbour) << neighbour.error().message;
  auto j = to_json(std::move(*neighbour).into_kg_neighbor());
  // The object keeps insertion order; sorted by name, "direction" would come before "node".
  EXPECT_EQ(j.begin().key(), "node");
  EXPECT_EQ(j["direction"], "out");

  // A missing column or a NULL where the record allows none fails the whole row.
  auto partial = kg->pool().exec("SELECT id, kind FROM kg_node LIMIT 1");
  // label is the first listed column that this SELECT lacks, so it is the one reported.
  EXPECT_EQ(RawNode::from_row((*partial)[0]).error().message, "no column found for name: label");
  auto null_label = kg->pool().exec(
      "SELECT id, kind, NULL::text AS label, body, workspace_id, created_by_agent, created_at, "
      "updated_at, archived_at, outcome, shipped_in FROM kg_node LIMIT 1");
  EXPECT_EQ(RawNode::from_row((*null_label)[0]).error().message,
            "error occurred while decoding column \"label\": unexpected null");
}

}  // namespace
}  // namespace zindo::kg
