/*
 * Checks what log_event leaves in the kg_event table by writing events through a graph handle and
 * reading the columns back with SQL. Queries without a WHERE clause expect a single row, so each
 * test has to start with an empty table.
 */
#include "kg/events.hpp"

#include <gtest/gtest.h>

#include "kg/tests/kg_test_util.hpp"

namespace zindo::kg {
namespace {

using testing::LogCapture;
using testing::pg_value;

// Creates the schema as well, so that log_event finds its table. The test of a failed insert
// connects by itself to avoid just that.
KnowledgeGraph graph(const std::string& url) {
  auto kg = KnowledgeGraph::connect(url);
  EXPECT_TRUE(kg) << kg.error().message;
  EXPECT_TRUE(kg->ensure_event_schema());
  return *kg;
}

TEST(Events, NewEventStoresOnlyItsOperationKindAndOk) {
  ZINDO_REQUIRE_PG(url);
  auto kg = graph(url);
  log_event(kg, EventReq("ground", EventKind::Ground));
  // concat_ws leaves out NULL arguments, which would shift the list, so optional columns are
  // tested with IS NULL. The result is the three stored values followed by eleven "t".
  EXPECT_EQ(pg_value(url,
                     "SELECT concat_ws(',', operation, kind, ok, workspace_id IS NULL, agent_id "
                     "IS NULL, person_id IS NULL, org_id IS NULL, team_id IS NULL, node_count IS "
                     "NULL, grounding_hits IS NULL, latency_ms IS NULL, error IS NULL, "
                     "tokens_in IS NULL, prompt_sha IS NULL) FROM kg_event"),
            "ground,ground,t,t,t,t,t,t,t,t,t,t,t,t");
  // A grounding pass with no facts stores an empty array, not NULL.
  EXPECT_EQ(pg_value(url, "SELECT fact_ids::text FROM kg_event"), "{}");
}

TEST(Events, FactIdsAreKeptForGroundingOnlyAndTextsTravelUnchanged) {
  ZINDO_REQUIRE_PG(url);
  auto kg = graph(url);
  const std::string a = "0b5cbb5e-7c43-4cf3-9d0a-5f35b4c1b6a1",
                    b = "9f1e3a52-64c4-4b5c-8f3d-2a1b7c6d5e4f";
  EventReq ground("ground", EventKind::Ground);
  ground.fact_ids = {a, b};
  ground.grounding_hits = 2;
  log_event(kg, ground);
  EventReq tool("remember", EventKind::Write);
  // Set on purpose on an event that is not a grounding; the column must still be NULL.
  tool.fact_ids = {a};
  tool.ok = false;
  // Quotes, a line feed and SQL must come back character for character, which fails if the text is
  // ever pasted into the statement.
  tool.error = "it's \"quoted\"\nand on two lines'); DROP TABLE kg_event; --";
  tool.node_count = 1;
  tool.latency_ms = 12;
  tool.workspace_id = "w";
  log_event(kg, tool);
  EXPECT_EQ(pg_value(url, "SELECT fact_ids::text FROM kg_event WHERE kind = 'ground'"),
            "{" + a + "," + b + "}");
  EXPECT_EQ(pg_value(url, "SELECT grounding_hits FROM kg_event WHERE kind = 'ground'"), "2");
  EXPECT_EQ(pg_value(url,
                     "SELECT concat_ws(',', fact_ids IS NULL, ok, node_count, latency_ms, "
                     "workspace_id) FROM kg_event WHERE kind = 'write'"),
            "t,f,1,12,w");
  EXPECT_EQ(pg_value(url, "SELECT error FROM kg_event WHERE kind = 'write'"), *tool.error);
}

TEST(Events, AFailedInsertIsOnlyAWarning) {
  ZINDO_REQUIRE_PG(url);
  auto kg = KnowledgeGraph::connect(url);  // no schema: the table is missing
  ASSERT_TRUE(kg);
  LogCapture logs;
  log_event(*kg, EventReq("query", EventKind::Read));
  EXPECT_EQ(logs.count_containing("kg_event log dropped: "), 1);
  // Together with the count above, this shows that the warning is the only line naming the table.
  EXPECT_EQ(logs.count_containing("kg_event"), 1);
}

}  // namespace
}  // namespace zindo::kg
