#include "kg/schema.hpp"

#include <gtest/gtest.h>

#include <future>

#include "kg/lib.hpp"
#include "kg/search.hpp"
#include "kg/tests/kg_test_util.hpp"
#include "kg/write.hpp"

namespace zindo::kg {
namespace {

using testing::LogCapture;
using testing::pg_value;
using zindo::testing::pg_exec;

constexpr const char* kIndexes[] = {
    "kg_node_snapshot_node", "kg_node_embedding",    "kg_node_file_path",
    "kg_node_anchor_key",    "kg_node_fts",          "kg_node_kind",
    "kg_node_workspace",     "kg_edge_from",         "kg_edge_to",
    "kg_event_ts",           "kg_event_workspace",   "kg_event_operation",
    "kg_event_org",          "kg_usage_snapshot_ts", "kg_usage_snapshot_source",
    "kg_outcome_ts",         "kg_outcome_workspace", "kg_team_org",
    "kg_membership_person",  "kg_membership_org",    "kg_node_org",
    "kg_node_search_fts"};

constexpr const char* kTables[] = {
    "kg_node", "kg_edge", "kg_meta",       "kg_event",         "kg_usage_snapshot", "kg_outcome",
    "kg_org",  "kg_team", "kg_membership", "kg_node_snapshot", "kg_node_search"};

bool has_index(const std::string& url, const std::string& name) {
  return pg_value(url, "SELECT count(*) FROM pg_indexes WHERE indexname = '" + name + "'") == "1";
}

// How many columns of `table` are called `column`: "1" or "0".
std::string column_count(const std::string& url, const std::string& table,
                         const std::string& column) {
  return pg_value(url, "SELECT count(*) FROM information_schema.columns WHERE table_name = '" +
                           table + "' AND column_name = '" + column + "'");
}

TEST(Schema, FreshDatabaseGetsEverythingOnceAndIsBornAtVersion2) {
  ZINDO_REQUIRE_PG(url);
  LogCapture logs;
  ASSERT_TRUE(migrate_schema(url)) << "first run";
  for (const char* t : kTables)
    EXPECT_EQ(pg_value(url, std::string("SELECT to_regclass('") + t + "') IS NOT NULL"), "t") << t;
  for (const char* i : kIndexes) EXPECT_TRUE(has_index(url, i)) << i;
  EXPECT_EQ(pg_value(url, "SELECT value FROM kg_meta WHERE key = 'schema_version'"), "2");
  EXPECT_EQ(column_count(url, "kg_event", "fact_ids"), "1");
  // The graph is created at version 2: the version-1 upgrade never touches its rows.
  EXPECT_EQ(logs.count_containing("renovated"), 0);

  // A second run writes nothing: the version row keeps its row version.
  std::string xmin = pg_value(url, "SELECT xmin::text FROM kg_meta");
  auto kg = KnowledgeGraph::connect(url);
  ASSERT_TRUE(kg);
  ASSERT_TRUE(kg->ensure_event_schema());
  EXPECT_EQ(pg_value(url, "SELECT xmin::text FROM kg_meta"), xmin);
  EXPECT_EQ(logs.count_containing("semantic-search"), 0);
}

TEST(Schema, ACompleteSchemaIsCheckedWithoutLocksAndWhatIsMissingIsStillMade) {
  ZINDO_REQUIRE_PG(url);
  ASSERT_TRUE(migrate_schema(url));
  // A writer in the middle of its transaction holds its row locks on the graph's tables. A
  // server that starts meanwhile finds everything there and must not wait for the writer
  // (ALTER TABLE and CREATE INDEX would queue behind it, and every later call behind them).
  pg::PoolOptions one;
  one.max_connections = 1;
  auto writer_pool = pg::Pool::open(url, one, true);
  ASSERT_TRUE(writer_pool);
  auto writer = (*writer_pool)->acquire();
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->exec("BEGIN"));
  ASSERT_TRUE((*writer)->exec(
      "LOCK TABLE kg_node, kg_edge, kg_event, kg_node_snapshot, kg_usage_snapshot, kg_outcome, "
      "kg_org, kg_team, kg_membership, kg_node_search IN ROW EXCLUSIVE MODE"));
  auto run = std::async(std::launch::async, [&] { return migrate_schema(url); });
  bool prompt = run.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  ASSERT_TRUE((*writer)->exec("ROLLBACK"));
  ASSERT_TRUE(prompt) << "the check waited for the writer";
  EXPECT_TRUE(run.get());

  // Objects lost from a graph at the current version are made again.
  for (const char* sql : {"DROP INDEX kg_node_kind", "ALTER TABLE kg_event DROP COLUMN fact_ids",
                          "DROP TABLE kg_usage_snapshot"})
    ASSERT_EQ(pg_exec(url, sql), "") << sql;
  ASSERT_TRUE(migrate_schema(url));
  EXPECT_TRUE(has_index(url, "kg_node_kind"));
  EXPECT_TRUE(has_index(url, "kg_usage_snapshot_ts"));
  EXPECT_EQ(column_count(url, "kg_event", "fact_ids"), "1");
}

TEST(Schema, TheSearchCopyIsMadeFilledAndMendedOnceWhereMissing) {
  ZINDO_REQUIRE_PG(url);
  ASSERT_TRUE(migrate_schema(url));
  // A graph last set up by an older version: no copy, and rows written without it.
  ASSERT_EQ(pg_exec(url, "DROP FUNCTION kg_node_search_sync() CASCADE; DROP TABLE kg_node_search"),
            "");
  ASSERT_EQ(pg_exec(url,
                    "INSERT INTO kg_node (kind, label, body, workspace_id, archived_at) "
                    "SELECT 'Note', 'old ' || i, CASE WHEN i % 2 = 0 THEN 'cache body' END, "
                    "'w' || (i % 3), CASE WHEN i % 5 = 0 THEN now() END "
                    "FROM generate_series(1, 40) i"),
            "");
  LogCapture logs;
  // Servers starting at once: one makes the copy, the others find it made.
  std::vector<std::future<core::Result<void>>> starts;
  for (int i = 0; i < 4; ++i)
    starts.push_back(std::async(std::launch::async, [&] { return migrate_schema(url); }));
  for (auto& s : starts) {
    auto r = s.get();
    EXPECT_TRUE(r) << r.error().message;
  }
  EXPECT_EQ(logs.count_containing("search copy of the graph made: 40 nodes"), 1);
  EXPECT_EQ(testing::search_copy_drift(url), "0");
  auto kg = KnowledgeGraph::connect_lazy(url);
  ASSERT_TRUE(kg);
  EXPECT_TRUE(*kg->has_search_table());
  kg->pool().close();

  // A copy that lost a part is made whole again, and whatever it missed meanwhile is filled.
  for (const char* sql :
       {"DROP TRIGGER kg_node_search_write ON kg_node",
        "DROP TRIGGER kg_node_search_update ON kg_node", "DROP INDEX kg_node_search_fts"}) {
    ASSERT_EQ(pg_exec(url, sql), "") << sql;
    ASSERT_EQ(pg_exec(url,
                      "DELETE FROM kg_node WHERE label = 'old 1'; UPDATE kg_node SET "
                      "body = 'changed' WHERE label = 'old 2'; INSERT INTO kg_node "
                      "(kind, label) VALUES ('Note', 'meanwhile')"),
              "");
    ASSERT_TRUE(migrate_schema(url)) << sql;
    EXPECT_EQ(testing::search_copy_drift(url), "0") << sql;
  }
  EXPECT_TRUE(has_index(url, "kg_node_search_fts"));
  EXPECT_EQ(logs.count_containing("search copy of the graph made"), 4);
  ASSERT_TRUE(migrate_schema(url));
  EXPECT_EQ(logs.count_containing("search copy of the graph made"), 4) << "made again";
}

TEST(Schema, TheRuntimeRoleWritesThroughACopyMadeAfterItsGrants) {
  ZINDO_REQUIRE_PG(url);
  ASSERT_TRUE(migrate_schema(url));
  ASSERT_EQ(pg_exec(url, "DROP FUNCTION kg_node_search_sync() CASCADE; DROP TABLE kg_node_search"),
            "");
  // The role's grants predate the copy, as on an engine provisioned by an older version.
  std::string app = testing::runtime_role_url(url);
  ASSERT_TRUE(migrate_schema(url));
  auto kg = KnowledgeGraph::connect_lazy(app);
  ASSERT_TRUE(kg);
  KnowledgeFields f{.kind = NodeKind::Note, .label = "runtime cache", .body = "written"};
  auto wrote = write_knowledge(*kg, f);
  ASSERT_TRUE(wrote) << wrote.error().message;
  ASSERT_EQ(pg_exec(app, "UPDATE kg_node SET body = 'rewritten cache'"), "");
  auto found = query_fts(*kg, {}, "rewritten", 10);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->size(), 1u);
  EXPECT_EQ(*search_document(*kg), SearchDocument::kCopy);
  ASSERT_EQ(pg_exec(app, "DELETE FROM kg_node"), "");
  EXPECT_EQ(testing::search_copy_drift(url), "0");
  kg->pool().close();
}

TEST(Schema, TheScriptForANewDatabaseMakesTheSameGraph) {
  ZINDO_REQUIRE_PG(url);
  ASSERT_EQ(pg_exec(url, schema_script()), "");
  EXPECT_EQ(pg_value(url, "SELECT value FROM kg_meta WHERE key = 'schema_version'"), "2");
  for (const char* t : kTables)
    EXPECT_EQ(pg_value(url, std::string("SELECT to_regclass('") + t + "') IS NOT NULL"), "t") << t;
  for (const char* i : kIndexes) EXPECT_TRUE(has_index(url, i)) << i;
  LogCapture logs;
  ASSERT_TRUE(migrate_schema(url));
  EXPECT_EQ(logs.count_containing("search copy"), 0) << "the script left the copy incomplete";
  ASSERT_EQ(pg_exec(url, "INSERT INTO kg_node (kind, label) VALUES ('Note', 'scripted')"), "");
  EXPECT_EQ(testing::search_copy_drift(url), "0");
}

TEST(Schema, WithoutPgvectorWarnsAndStillSucceeds) {
  ZINDO_REQUIRE_PG(url);
  std::string owner = testing::owner_without_vector_url(url);
  LogCapture logs;
  auto r = migrate_schema(owner);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(logs.count_containing(
                "semantic-search DDL skipped (CREATE EXTENSION IF NOT EXISTS vector): "),
            1);
  EXPECT_EQ(logs.count_containing("semantic-search"), 1);
  EXPECT_FALSE(has_index(url, "kg_node_embedding"));
  EXPECT_TRUE(has_index(url, "kg_node_org"));
  EXPECT_EQ(column_count(url, "kg_node", "embedding"), "0");
  EXPECT_EQ(pg_value(url, "SELECT value FROM kg_meta"), "2");
}

TEST(Schema, RuntimeRoleOnlyChecksTheVersion) {
  ZINDO_REQUIRE_PG(url);
  std::string app = testing::runtime_role_url(url);

  // No kg_meta yet: the database's own error, and no DDL attempted.
  auto missing = migrate_schema(app);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("kg_meta"), std::string::npos) << missing.error().message;

  ASSERT_TRUE(migrate_schema(url));
  pg_exec(url, "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO zindo_app");
  auto ok = migrate_schema(app);
  EXPECT_TRUE(ok) << ok.error().message;

  for (const char* sql : {"UPDATE kg_meta SET value = '1'", "DELETE FROM kg_meta"}) {
    ASSERT_EQ(pg_exec(url, sql), "");
    auto old = migrate_schema(app);
    ASSERT_FALSE(old) << sql;
    EXPECT_EQ(old.error().message,
              "Local graph schema needs an upgrade; start the engine in zindo Settings");
  }
}

// A version-1 graph: the old columns only, legacy kinds and edges, attempt details.
void seed_v1(const std::string& url) {
  for (const char* sql : {
           "CREATE EXTENSION IF NOT EXISTS pgcrypto",
           "CREATE TABLE kg_node (id UUID PRIMARY KEY DEFAULT gen_random_uuid(), kind TEXT NOT "
           "NULL, label TEXT NOT NULL, body TEXT, workspace_id TEXT, created_by_agent TEXT, "
           "created_at TIMESTAMPTZ NOT NULL DEFAULT now())",
           "CREATE TABLE kg_edge (id UUID PRIMARY KEY DEFAULT gen_random_uuid(), from_node_id "
           "UUID NOT NULL REFERENCES kg_node(id) ON DELETE CASCADE, to_node_id UUID NOT NULL "
           "REFERENCES kg_node(id) ON DELETE CASCADE, edge_type TEXT NOT NULL, created_at "
           "TIMESTAMPTZ NOT NULL DEFAULT now(), UNIQUE (from_node_id, to_node_id, edge_type))",
           "CREATE TABLE kg_attempt_detail (node_id UUID, outcome TEXT, notes TEXT)",
           "INSERT INTO kg_node (id, kind, label, body, workspace_id, created_at) VALUES "
           "('00000000-0000-0000-0000-000000000001', 'Attempt', 'try A', '', 'w', now()),"
           "('00000000-0000-0000-0000-000000000002', 'Attempt', 'try B', 'kept', 'w', now()),"
           "('00000000-0000-0000-0000-000000000003', 'Note', 'Same title', 'old', 'w', "
           "now() - interval '2 days'),"
           "('00000000-0000-0000-0000-000000000004', 'Note', 'same TITLE', 'new', 'w', now()),"
           "('00000000-0000-0000-0000-000000000005', 'Note', 'same title', 'x', 'other', now()),"
           "('00000000-0000-0000-0000-000000000006', 'Note', 'Lonely', 'a', NULL, now()),"
           "('00000000-0000-0000-0000-000000000007', 'Note', 'Lonely', 'b', 'global', now()),"
           "('00000000-0000-0000-0000-000000000008', 'Attempt', 'twice', 'a', 'w', now()),"
           "('00000000-0000-0000-0000-000000000009', 'Attempt', 'twice', 'b', 'w', now()),"
           "('00000000-0000-0000-0000-00000000000a', 'Decision', 'ship it', 'b', 'w', now()),"
           "('00000000-0000-0000-0000-00000000000b', 'Outcome', 'PR 7', NULL, 'w', now()),"
           "('00000000-0000-0000-0000-00000000000c', 'Decision', 'stamped', 'b', 'w', now()),"
           "('00000000-0000-0000-0000-00000000000d', 'File', 'src/a.rs', NULL, 'w', now()),"
           "('00000000-0000-0000-0000-00000000000e', 'Person', 'old person', NULL, 'w', now())",
           "INSERT INTO kg_attempt_detail VALUES ('00000000-0000-0000-0000-000000000001', "
           "'failure', 'notes A'), ('00000000-0000-0000-0000-000000000002', 'success', 'n B')",
           "INSERT INTO kg_edge (from_node_id, to_node_id, edge_type) VALUES "
           "('00000000-0000-0000-0000-00000000000a', '00000000-0000-0000-0000-00000000000b', "
           "'RESULTED_IN'), ('00000000-0000-0000-0000-00000000000c', "
           "'00000000-0000-0000-0000-00000000000b', 'RESULTED_IN'), "
           "('00000000-0000-0000-0000-00000000000d', '00000000-0000-0000-0000-00000000000e', "
           "'TOUCHED_BY')",
       })
    ASSERT_EQ(pg_exec(url, sql), "") << sql;
}

std::string node(const std::string& url, const std::string& last_digits, const char* column) {
  return pg_value(url, std::string("SELECT ") + column +
                           " FROM kg_node WHERE id = '00000000-0000-0000-0000-0000000000" +
                           last_digits + "'");
}

TEST(Schema, UpgradesAVersion1GraphOnce) {
  ZINDO_REQUIRE_PG(url);
  seed_v1(url);
  // The stamp that node 0c already carries when the upgrade adds its column is kept.
  ASSERT_EQ(pg_exec(url, "ALTER TABLE kg_node ADD COLUMN shipped_in TEXT"), "");
  ASSERT_EQ(pg_exec(url, "UPDATE kg_node SET shipped_in = 'earlier' WHERE label = 'stamped'"), "");
  LogCapture logs;
  auto r = migrate_schema(url);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(logs.count_containing("knowledge graph renovated to schema v2"), 1);

  EXPECT_EQ(node(url, "01", "outcome"), "failure");
  EXPECT_EQ(node(url, "01", "body"), "notes A");
  EXPECT_EQ(node(url, "02", "body"), "kept");
  EXPECT_EQ(pg_value(url, "SELECT to_regclass('kg_attempt_detail') IS NULL"), "t");
  // Titles differing only in case within one workspace: the older is archived.
  EXPECT_NE(node(url, "03", "archived_at"), "<null>");
  EXPECT_EQ(node(url, "04", "archived_at"), "<null>");
  EXPECT_EQ(node(url, "05", "archived_at"), "<null>");
  EXPECT_EQ(node(url, "06", "archived_at"), "<null>");
  EXPECT_EQ(node(url, "07", "archived_at"), "<null>");
  EXPECT_EQ(node(url, "08", "archived_at"), "<null>");
  EXPECT_EQ(node(url, "09", "archived_at"), "<null>");
  EXPECT_EQ(node(url, "0a", "shipped_in"), "PR 7 \u00b7 ");
  EXPECT_EQ(node(url, "0c", "shipped_in"), "earlier");
  // Legacy kinds and edges are gone, and so is the File that only had a legacy edge.
  EXPECT_EQ(node(url, "0b", "id"), "<none>");
  EXPECT_EQ(node(url, "0d", "id"), "<none>");
  EXPECT_EQ(node(url, "0e", "id"), "<none>");
  EXPECT_EQ(pg_value(url, "SELECT count(*) FROM kg_edge"), "0");
  EXPECT_EQ(pg_value(url, "SELECT count(*) FROM kg_node WHERE updated_at <> created_at"), "0")
      << "every node's updated_at restarts at its creation";

  ASSERT_TRUE(migrate_schema(url));
  EXPECT_EQ(logs.count_containing("renovated"), 1) << "the upgrade runs once";
}

TEST(Schema, UpgradeKeepsAnchorsWrittenByCurrentWriters) {
  ZINDO_REQUIRE_PG(url);
  seed_v1(url);
  // A current writer reached the graph between the DDL and the upgrade.
  ASSERT_EQ(pg_exec(url, "ALTER TABLE kg_node ADD COLUMN anchor_key TEXT"), "");
  ASSERT_EQ(pg_exec(url,
                    "INSERT INTO kg_node (id, kind, label, anchor_key) VALUES "
                    "('00000000-0000-0000-0000-0000000000f1', 'Person', 'Ann', 'p-1')"),
            "");
  ASSERT_EQ(pg_exec(url,
                    "INSERT INTO kg_edge (from_node_id, to_node_id, edge_type) VALUES "
                    "('00000000-0000-0000-0000-00000000000a', "
                    "'00000000-0000-0000-0000-0000000000f1', 'AUTHORED_BY')"),
            "");
  ASSERT_TRUE(migrate_schema(url));
  EXPECT_EQ(node(url, "f1", "label"), "Ann");
  EXPECT_EQ(pg_value(url, "SELECT count(*) FROM kg_edge WHERE edge_type = 'AUTHORED_BY'"), "1");
  EXPECT_EQ(node(url, "0e", "id"), "<none>");
}

TEST(Schema, ConnectionFailuresCarryTheClientMessageWithoutThePassword) {
  auto bad = migrate_schema("postgres://someone:s3cret-pw@127.0.0.1:1/none");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.find("s3cret-pw"), std::string::npos);
  EXPECT_NE(bad.error().message.find("127.0.0.1"), std::string::npos) << bad.error().message;

  auto unparsable = KnowledgeGraph::connect_lazy("postgres://u:p%zzsecret@host/db");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().message.find("zzsecret"), std::string::npos)
      << unparsable.error().message;
}

}  // namespace
}  // namespace zindo::kg
