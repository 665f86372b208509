/*
 * Seeds grounding events, nodes, outcomes and usage snapshots by plain SQL, then checks the
 * figures the insights queries compute from them. The fixture gives each database test its own
 * graph, so the expected totals can be exact. Event ages are offsets from the database's now(),
 * while the windows come from window_start, so ages sit hours away from a window's edge. The last
 * test needs no database and checks only the window arithmetic.
 */
#include "kg/insights.hpp"

#include <gtest/gtest.h>

#include "kg/tests/graph_fixture.hpp"

namespace zindo::kg {
namespace {

using testing::GraphTest;

class Insights : public GraphTest {
 protected:
  // A grounding event `age` ago with the given fact ids ("NULL" for unrecorded).
  void ground(const std::string& ws, const std::string& facts, const std::string& age) {
    sql("INSERT INTO kg_event (ts, operation, kind, workspace_id, agent_id, fact_ids) VALUES "
        "(now() - interval '" +
        age + "', 'ground', 'ground', " + testing::lit(ws) + ", 'claude', " + facts + ")");
  }
  // Builds an SQL array such as ARRAY['a','b']::uuid[]. Order matters: the recall test later finds
  // facts by their position in this list.
  static std::string ids(std::initializer_list<std::string> v) {
    std::string out = "ARRAY[";
    bool first = true;
    for (const auto& id : v) {
      out += (first ? "'" : ",'") + id + "'";
      first = false;
    }
    return out + "]::uuid[]";
  }
};

TEST_F(Insights, RecallReportCountsPassesAndFacts) {
  auto live = node("Decision", "Live", "b", "w");
  auto archived = node("Note", "Archived", "b", "w", "archived_at = now()");
  auto global = node("Note", "Global", "b", "global");
  auto replaced = node("Decision", "Replaced", "b", "w");
  auto newer = node("Decision", "Newer", "b", "w");
  // The edge runs from the newer node to the one it replaces, so `replaced` is the superseded end.
  edge(newer, replaced, "SUPERSEDES");
  // No node has this id, so it acts as a fact whose node was deleted after the grounding.
  const std::string gone = "99999999-9999-4999-8999-999999999999";

  ground("w", ids({live, archived, gone}), "1 hour");
  ground("w", ids({global, replaced}), "2 hours");
  ground("w", ids({live}), "3 hours");
  ground("w", "'{}'::uuid[]", "4 hours");
  ground("w", "NULL", "5 hours");
  ground("w", ids({live, global}), "3 days");  // outside a one-day window
  ground("x", ids({newer}), "1 hour");

  Timestamp day = window_start(1);
  auto stats = recall_stats(*kg, std::string("w"), day);
  ASSERT_TRUE(stats) << stats.error().message;
  // Five events of w fall in the day; the NULL one counts only as unrecorded. The other four
  // inject 3 + 2 + 1 + 0 = 6 facts, and the empty array is the silent pass.
  EXPECT_EQ(to_json(*stats).dump(),
            R"({"ground_passes":4,"passes_with_facts":3,"silent_passes":1,"facts_injected":6,)"
            R"("facts_recalled":2,"knowledge_total":3,"passes_unrecorded":1})");
  // live and replaced count; archived, global (for a workspace) and the deleted id do not.

  auto everywhere = recall_stats(*kg, std::nullopt, day);
  ASSERT_TRUE(everywhere);
  EXPECT_EQ(everywhere->facts_recalled, 4);  // global and newer now count
  EXPECT_EQ(everywhere->knowledge_total, 4);

  auto top = recall_counts(*kg, std::string("w"), day, 200);
  ASSERT_TRUE(top) << top.error().message;
  // Archived and global nodes are listed here, unlike in facts_recalled; only the deleted id drops
  // out.
  ASSERT_EQ(top->size(), 4u);
  EXPECT_EQ((*top)[0].id, live);
  EXPECT_EQ((*top)[0].recalls, 2);
  EXPECT_EQ((*top)[1].id, archived);  // equal counts: latest injection first

  auto passes = recent_groundings(*kg, std::string("w"), 40);
  ASSERT_TRUE(passes) << passes.error().message;
  ASSERT_EQ(passes->size(), 5u);  // the older pass too; never the unrecorded one
  // Three ids were recorded, but the deleted one has no node to show.
  ASSERT_EQ((*passes)[0].facts.size(), 2u);
  EXPECT_TRUE((*passes)[0].facts[1].archived);
  EXPECT_TRUE((*passes)[1].facts[1].superseded);
  EXPECT_TRUE((*passes)[3].facts.empty());
}

TEST_F(Insights, SummaryCountsEventsOutcomesAndSpend) {
  auto empty = insights_summary(*kg, window_start(7));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->cost_minor, 0);
  EXPECT_EQ(empty->currency, "USD");
  EXPECT_EQ(empty->exponent, 2);

  for (const char* kind : {"read", "read", "write", "turn", "ground"})
    sql(std::string("INSERT INTO kg_event (operation, kind) VALUES ('x', '") + kind + "')");
  sql("INSERT INTO kg_outcome (kind, ref_id) VALUES ('merged_pr', 'u')");
  // Spend is the rise within a source: a goes from 100 to 350, giving 250, and b's single reading
  // adds nothing. The 30-day-old zero below must stay outside the window, or a would give 350.
  sql("INSERT INTO kg_usage_snapshot (source, used_minor, currency) VALUES "
      "('a', 100, 'USD'), ('a', 350, 'USD'), ('b', 40, 'USD')");
  sql("INSERT INTO kg_usage_snapshot (ts, source, used_minor, currency) VALUES "
      "(now() - interval '30 days', 'a', 0, 'USD')");
  auto s = insights_summary(*kg, window_start(7));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->reads, 2);
  EXPECT_EQ(s->writes, 1);
  EXPECT_EQ(s->outcomes, 1);
  EXPECT_EQ(s->cost_minor, 250);
}

TEST(InsightsWindow, DaysClampToOneAndTenYears) {
  using std::chrono::hours;
  // The start is taken before the second clock reading, so the gap is slightly over the window;
  // the cast to whole hours cuts that excess off.
  auto days_back = [](int64_t d) {
    auto start = window_start(d);
    return std::chrono::duration_cast<hours>(std::chrono::system_clock::now() - start).count();
  };
  EXPECT_EQ(days_back(0), 24);
  EXPECT_EQ(days_back(-5), 24);
  EXPECT_EQ(days_back(30), 720);
  EXPECT_EQ(days_back(100000), 3650 * 24);
}

}  // namespace
}  // namespace zindo::kg
