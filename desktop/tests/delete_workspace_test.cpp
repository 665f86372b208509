// Deleting a workspace ends its live panes: processes on real pseudo-terminals.
#include <gtest/gtest.h>
#include <signal.h>

#include "core/db.hpp"
#include "desktop/tests/test_app.hpp"

namespace zindo::desktop {
namespace {

using namespace std::chrono_literals;

// The child sleeps for 60 seconds, far beyond the 5-second limits used below, so an exit seen by
// the test comes from being ended, not from finishing by itself.
PaneEntry live_pane(const std::string& workspace_id) {
  pty::Command cmd{"/bin/sleep", {"60"}, std::nullopt, {}};
  auto spawned = pty::spawn_pty_child(cmd, 24, 80, std::nullopt, std::nullopt);
  EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error().message);
  PaneEntry e;
  e.workspace_id = workspace_id;
  e.kind = "claude";
  e.pty = spawned->handle;
  return e;
}

// Polls every 20 ms instead of blocking, so a process that survives yields false rather than a
// hung test. A zero limit returns false without polling.
bool exits_within(const pty::PtyHandle& h, std::chrono::milliseconds limit) {
  for (auto waited = 0ms; waited < limit; waited += 20ms) {
    if (h.poll_exit()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(DeleteWorkspace, EndsItsPanesAndRemovesItsRows) {
  testing::TestApp t;
  testing::TempDir repo;
  auto created = t.run("create_workspace", {{"name", "w"}, {"repoPath", repo.path().string()}});
  ASSERT_TRUE(created && created->ok) << (created ? created->body : "not handled");
  std::string ws = core::Json::parse(created->body)["id"];
  // A second workspace on the same repository serves as the control: its pane must outlive the
  // deletion.
  auto other = core::Json::parse(
                   t.run("create_workspace", {{"name", "o"}, {"repoPath", repo.path().string()}})
                       ->body)["id"]
                   .get<std::string>();
  {
    // The block gives up this connection before the command runs.
    auto conn = t.app.state->db->get();
    ASSERT_TRUE(conn);
    // One row per table, so that the zero counts checked later prove a deletion and not a table
    // that was empty all along.
    ASSERT_TRUE((*conn)->exec(
        "INSERT INTO pane_buffers (pane_id, workspace_id, data, updated_at) VALUES ('p1', '" + ws +
        "', x'00', 0); INSERT INTO workspace_state (workspace_id, state_json, updated_at) "
        "VALUES ('" +
        ws +
        "', '{}', 0); INSERT INTO workspace_security (workspace_id, secure) "
        "VALUES ('" +
        ws + "', 1)"));
  }
  PaneEntry p1 = live_pane(ws), p2 = live_pane(ws), keep = live_pane(other);
  // Handles are copied before the entries move into the map, because the test still polls them
  // after the command has removed those entries.
  auto h1 = p1.pty, h2 = p2.pty, hk = keep.pty;
  {
    // The write guard must be gone before the command runs, since deletion waits for this map.
    auto panes = t.app.state->panes->write_blocking();
    panes->emplace("p1", std::move(p1));
    panes->emplace("p2", std::move(p2));
    panes->emplace("k", std::move(keep));
  }
  auto deleted = t.run("delete_workspace", {{"workspaceId", ws}});
  ASSERT_TRUE(deleted && deleted->ok) << (deleted ? deleted->body : "");
  EXPECT_EQ(deleted->body, "null");
  EXPECT_TRUE(exits_within(h1, 5000ms));
  EXPECT_TRUE(exits_within(h2, 5000ms));
  {
    auto panes = t.app.state->panes->read_blocking();
    EXPECT_EQ(panes->size(), 1u);
    EXPECT_TRUE(panes->contains("k"));
  }
  // Checked after both waits, which gives a wrongly ended pane time to show.
  EXPECT_FALSE(hk.poll_exit());
  auto conn = t.app.state->db->get();
  for (const char* table : {"pane_buffers", "workspace_state", "workspaces"})
    EXPECT_EQ(
        *(*conn)->query_int64(
            std::string("SELECT COUNT(*) FROM ") + table +
            (std::string(table) == "workspaces" ? " WHERE id = '" : " WHERE workspace_id = '") +
            ws + "'"),
        0)
        << table;
  // The security row outlives its workspace; a change that also clears this table fails here.
  EXPECT_EQ(*(*conn)->query_int64("SELECT COUNT(*) FROM workspace_security WHERE workspace_id = '" +
                                  ws + "'"),
            1);
  // Ends the control child now instead of leaving it to sleep on.
  hk.kill();
}

}  // namespace
}  // namespace zindo::desktop

namespace zindo::desktop {
namespace {

// A task waiting for the pane map holds no thread: later requests, inline and async, are
// answered meanwhile, and the waiting one answers once the map is free.
TEST(DispatchConcurrency, WaitingTaskDelaysNothingElse) {
  testing::TestApp t;
  // A read guard is enough to keep the deletion waiting.
  auto held = t.app.state->panes->read_blocking();
  std::promise<shell::Answer> deleted;
  shell::Request r;
  r.cmd = "delete_workspace";
  r.args = {{"workspaceId", "w"}};
  r.respond = shell::Responder([&](shell::Answer a) { deleted.set_value(std::move(a)); });
  // Dispatched directly because `t.run` hands back a finished answer, which cannot come while the
  // guard is held.
  ASSERT_TRUE(dispatch_command(t.app, r));
  auto pending = deleted.get_future();
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  for (int i = 0; i < 8; ++i) {  // more than the runtime has workers
    auto listed = t.run("list_workspaces");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->body, "[]");
  }
  EXPECT_TRUE(t.run("cwd")->ok);
  // A zero wait only samples the state: the requests above were answered while the deletion was
  // still pending.
  EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);
  { auto release = std::move(held); }
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  // No workspace "w" was ever created, so deleting an unknown id also answers null.
  EXPECT_EQ(pending.get().body, "null");
}

}  // namespace
}  // namespace zindo::desktop
