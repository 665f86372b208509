/*
 * Tests what gets written about work done: merged pull requests, usage samples and mirrored
 * memberships. The tests call the public function on the fixture's kg and then read the tables
 * back with value or col, which show an SQL NULL as "<null>". Repetition is the common theme:
 * giving the same fact twice must not add a second row. The counts run over whole tables or a
 * whole source, so they hold only if the test starts with those tables empty.
 */
#include "kg/outcomes.hpp"

#include <gtest/gtest.h>

#include "kg/membership.hpp"
#include "kg/tests/graph_fixture.hpp"

namespace zindo::kg {
namespace {

using testing::GraphTest;

OutcomeReq merged(std::string url, std::optional<std::string> title,
                  std::vector<std::string> files) {
  // The fields are filled by position, so a change in the order of OutcomeReq has to be followed
  // here.
  return {"merged_pr", std::move(url), std::move(title), std::nullopt, std::move(files)};
}

TEST_F(GraphTest, MergedPullRequestIsRecordedOnceAndStampsLiveDecisions) {
  // The five decisions and the note all get an ABOUT edge to this file, so only their own state
  // decides which of them is stamped.
  auto file = node("File", "src/app.cpp");
  auto live = node("Decision", "Keep app small", "b", "w1");
  auto other_ws = node("Decision", "Elsewhere", "b", "w2");
  auto archived = node("Decision", "Old", "b", "w1", "archived_at = now()");
  auto superseded = node("Decision", "Replaced", "b", "w1");
  auto stamped = node("Decision", "Already shipped", "b", "w1", "shipped_in = 'first'");
  auto note = node("Note", "A note", "b", "w1");
  for (const auto& d : {live, other_ws, archived, superseded, stamped, note})
    edge(d, file, "ABOUT");
  edge(live, superseded, "SUPERSEDES");

  // The file is given as "./src/app.cpp" but the node is labelled "src/app.cpp": the leading "./"
  // must be dropped for the two to match.
  auto pr = merged("https://example.test/pr/1", std::string("Add app"), {"./src/app.cpp"});
  auto first = record_outcome(*kg, pr);
  // The result tells whether the call worked; the bool inside it tells whether the outcome was
  // new.
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(*first);
  const std::string stamp = "Add app \u00b7 https://example.test/pr/1";
  EXPECT_EQ(col(live, "shipped_in"), stamp);
  // Stamping goes by file and not by workspace, so the decision in w2 is stamped too.
  EXPECT_EQ(col(other_ws, "shipped_in"), stamp);
  EXPECT_EQ(col(archived, "shipped_in"), "<null>");
  EXPECT_EQ(col(superseded, "shipped_in"), "<null>");
  EXPECT_EQ(col(stamped, "shipped_in"), "first");
  EXPECT_EQ(col(note, "shipped_in"), "<null>");

  // The second record of the same pull request inserts nothing and stamps nothing.
  sql("UPDATE kg_node SET shipped_in = NULL WHERE id = '" + live + "'");
  auto again = record_outcome(*kg, pr);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(value("SELECT count(*) FROM kg_outcome"), "1");
  // live was set back to NULL above and so qualifies again; a repeat that still stamped would show
  // here.
  EXPECT_EQ(col(live, "shipped_in"), "<null>");
}

TEST_F(GraphTest, ShippedStampWithoutTitleIsTheBareRef) {
  // An empty title counts as none, so no separator is put before the ref.
  EXPECT_EQ(shipped_stamp(std::string(""), "u"), "u");
  EXPECT_EQ(shipped_stamp(std::nullopt, "u"), "u");
  auto r = record_outcome(*kg, merged("u2", std::nullopt, {}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(value("SELECT title FROM kg_outcome"), "<null>");
}

TEST_F(GraphTest, UsageSamplesSkipRepeatedAmounts) {
  record_usage_snapshot(*kg, "claude", {100, 1000, "USD", 2});
  record_usage_snapshot(*kg, "claude", {100, 2000, "EUR", 2});  // same amount: skipped
  // The amount is 100 again but the source differs: amounts are compared within one source only.
  record_usage_snapshot(*kg, "other", {100, std::nullopt, "USD", 2});
  record_usage_snapshot(*kg, "claude", {150, 2000, "USD", 2});
  EXPECT_EQ(value("SELECT count(*) FROM kg_usage_snapshot WHERE source = 'claude'"), "2");
  EXPECT_EQ(value("SELECT count(*) FROM kg_usage_snapshot WHERE source = 'other'"), "1");
  EXPECT_EQ(value("SELECT limit_minor FROM kg_usage_snapshot WHERE source = 'other'"), "<null>");
}

TEST_F(GraphTest, MembershipMirroringIsIdempotentAndPrimaryIsTheEarliest) {
  const std::string org = "11111111-1111-4111-8111-111111111111";
  const std::string team = "22222222-2222-4222-8222-222222222222";
  const std::string org2 = "33333333-3333-4333-8333-333333333333";
  // Having no membership is not an error: the call succeeds and the optional inside is empty.
  auto none = kg->primary_membership("me");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The second round changes only the organisation's name, so the row counts stay at one and the
  // newer name wins.
  for (const char* name : {"Acme", "Acme Inc"})
    ASSERT_TRUE(mirror_membership(*kg, "me", org, name, TeamRef{team, "Core"}, "admin"));
  EXPECT_EQ(value("SELECT count(*) FROM kg_org"), "1");
  EXPECT_EQ(value("SELECT name FROM kg_org"), "Acme Inc");
  EXPECT_EQ(value("SELECT source FROM kg_org"), "zindo-id");
  EXPECT_EQ(value("SELECT count(*) FROM kg_team"), "1");
  EXPECT_EQ(value("SELECT count(*) FROM kg_membership"), "1");

  ASSERT_TRUE(mirror_membership(*kg, "me", org2, "Second", std::nullopt, "member"));
  // Moves the second membership a day ahead, so which one is the earliest does not hang on two
  // nearly equal times.
  sql("UPDATE kg_membership SET created_at = now() + interval '1 day' WHERE org_id = '" + org2 +
      "'");
  auto primary = kg->primary_membership("me");
  ASSERT_TRUE(primary) << primary.error().message;
  ASSERT_TRUE(*primary);
  EXPECT_EQ((*primary)->first, org);
  EXPECT_EQ((*primary)->second, team);

  // Without a team the membership's team is cleared.
  ASSERT_TRUE(mirror_membership(*kg, "me", org, "Acme Inc", std::nullopt, "admin"));
  auto cleared = kg->primary_membership("me");
  ASSERT_TRUE(cleared && *cleared);
  EXPECT_FALSE((*cleared)->second);
}

}  // namespace
}  // namespace zindo::kg
