// The provenance recorder over a real workspace database.
#include "core/provenance.hpp"

#include <gtest/gtest.h>

#include "core/tests/support/test_support.hpp"

namespace zindo::core::provenance {
namespace {

// The first matching flag decides: "abc" after --session-id is no valid id, and the valid one
// after --resume is then not tried. An upper-case id is returned as written, not lowered.
TEST(Provenance, TranscriptReferenceFromArguments) {
  const std::string id = "0b5c8a8e-6f1d-4c4e-9a57-3c1f7f0e2a11";
  const std::string upper = "0B5C8A8E-6F1D-4C4E-9A57-3C1F7F0E2A11";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {{{"--model", "x", "--session-id", id}, id},
               {{"--session-id", "abc", "--resume", id}, ""},
               {{"--session-id"}, ""},
               {{"--resume", upper}, upper},
               {{"x"}, ""}};
  for (const auto& c : cases) EXPECT_EQ(session_id_from_args(c.args), c.want);
}

// Gives each test a fresh database. The transcript_totals service reads totals_ at the time of the
// call, so a test imitates a growing transcript by assigning totals_ between begin and finish.
class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = db::init_pool(dir_.path() / "zindo.db");
    ASSERT_TRUE(p) << p.error().message;
    pool_ = *p;
    services_ = std::make_shared<Services>();
    services_->transcript_totals = [this](const std::string&) { return totals_; };
  }
  std::string query(const std::string& sql) {
    auto conn = pool_->get();
    auto st = (*conn)->prepare(sql);
    if (!st || !st->step().value_or(false)) return "<none>";
    return st->text(0);
  }
  SessionStart start(const std::string& pane, std::vector<std::string> args = {}) {
    SessionStart s;
    s.pane_id = pane;
    s.workspace_id = "w";
    s.agent_kind = "claude";
    s.args = std::move(args);
    return s;
  }

  zindo::testing::TempDir dir_;
  std::optional<db::Pool> pool_;
  std::shared_ptr<Services> services_;
  std::optional<Totals> totals_;
};

TEST_F(Sessions, StatusHistoryStopsAtTheFirstFinish) {
  auto r = begin(*pool_, start("p"), services_);
  ASSERT_TRUE(r);
  r->status("working");
  r->count_prompt();
  r->finish("closed", "working");
  r->status("idle");            // after the end: ignored
  r->finish("exited", "done");  // the second finish changes nothing
  EXPECT_EQ(query("SELECT outcome || ' ' || last_status || ' ' || prompts FROM agent_sessions"),
            "closed working 1");
  // group_concat joins all rows, so a recorded "idle" would show as "working,idle".
  EXPECT_EQ(query("SELECT group_concat(status) FROM agent_session_status"), "working");
}

TEST_F(Sessions, ResumedTranscriptsCountOnlyWhatTheyGained) {
  const std::string ref = "0b5c8a8e-6f1d-4c4e-9a57-3c1f7f0e2a11";
  totals_ = Totals{100, 10, 0, 0, 50};
  auto first = begin(*pool_, start("p1", {"--session-id", ref}), services_);
  first->finish("exited", "done");
  totals_ = Totals{150, 5, 0, 0, 80};
  auto second = begin(*pool_, start("p2", {"--resume", ref}), services_);
  // totals_ already says 150 here, yet the banked figures are those the first session finished
  // with, found through the shared transcript id.
  EXPECT_EQ(second->banked(), (Totals{100, 10, 0, 0, 50}));
  second->finish("exited", "done");
  // Input is 150 - 100 = 50 and cost 80 - 50 = 30. Output fell from 10 to 5 and is stored as 0,
  // not -5.
  EXPECT_EQ(query("SELECT tokens_input || ' ' || tokens_output || ' ' || cost_usd_micros FROM "
                  "agent_sessions WHERE pane_id = 'p2'"),
            "50 0 30");
}

TEST_F(Sessions, OrphansCloseAtTheirLastUpdate) {
  // Both recorders are dropped at once without finish, which leaves two open rows for
  // close_orphans.
  begin(*pool_, start("a"), services_);
  begin(*pool_, start("b"), services_);
  {
    auto conn = pool_->get();
    // A value no current clock would give, so ended_at = 42 proves the end was taken from
    // updated_at.
    ASSERT_TRUE((*conn)->exec("UPDATE agent_sessions SET updated_at = 42"));
  }
  close_orphans(*pool_);
  EXPECT_EQ(query("SELECT count(*) FROM agent_sessions WHERE outcome = 'interrupted' AND "
                  "ended_at = 42"),
            "2");
}

}  // namespace
}  // namespace zindo::core::provenance
