#include <gtest/gtest.h>

#include "desktop/events.hpp"
#include "desktop/tests/test_app.hpp"

namespace zindo::desktop {
namespace {

using namespace std::chrono_literals;

TEST(EventPayloads, KeysInTheFrontEndsOrder) {
  EXPECT_EQ(agent_status_event("p1", AgentStatus::AwaitingInput).dump(),
            R"({"pane_id":"p1","status":"awaiting_input"})");
  EXPECT_EQ(pty_exit_event("p1", -1).dump(), R"({"pane_id":"p1","exit_code":-1})");
  PaneEntry e;
  e.workspace_id = "w";
  e.kind = "claude";
  e.rows = 24;
  e.cols = 80;
  EXPECT_EQ(pane_info("p", e, AgentStatus::Idle).dump(),
            R"({"id":"p","workspace_id":"w","kind":"claude","status":"idle","rows":24,"cols":80})");
  EXPECT_EQ(workspace_info({"i", "n", "/r", "", 5}).dump(),
            R"({"id":"i","name":"n","repo_path":"/r","branch":"","created_at":5})");
}

class WindowEvents : public ::testing::Test {
 protected:
  testing::TestApp t;
  shell::HeadlessShell& sh = t.shell;
  Runtime& rt = t.runtime;
  App& app = t.app;

  void add_pane(const std::string& id, const std::string& ws) {
    PaneEntry e;
    e.workspace_id = ws;
    e.kind = "claude";
    app.state->panes->write_blocking()->emplace(id, std::move(e));
  }
  // Lets the spawned tasks finish, then the events recorded so far.
  std::vector<shell::EmittedEvent> settle() {
    EXPECT_TRUE(rt.wait_spawned_idle(10s));
    return sh.events();
  }
};

TEST_F(WindowEvents, DestroyedPopoutOfALivePaneIsAnnounced) {
  add_pane("p1", "w1");
  on_window_event(app, {"pane-p1", shell::WindowEventKind::CloseRequested});
  EXPECT_TRUE(settle().empty());
  on_window_event(app, {"pane-p1", shell::WindowEventKind::Destroyed});
  auto ev = sh.wait_event("pane-popout-closed", 2s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->payload, R"({"action":"return","paneId":"p1","workspaceId":"w1"})");
}

TEST_F(WindowEvents, OtherWindowsAndClosedPanesEmitNothing) {
  add_pane("p1", "w1");
  for (const char* label : {"main", "voice", "pane-p2", "pane-", "Pane-p1", "xpane-p1"})
    on_window_event(app, {label, shell::WindowEventKind::Destroyed});
  on_menu_event(app, "quit");
  EXPECT_TRUE(settle().empty());
  on_menu_event(app, "settings");
  auto events = sh.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "menu://settings");
  EXPECT_EQ(events[0].payload, "null");
}

}  // namespace
}  // namespace zindo::desktop
