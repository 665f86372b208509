// Drives the hook settings and the provenance report of the real zindo-desktop: Claude Code's
// hooks are switched on from the settings and land in its settings file under the temporary
// home, grounding without a graph says so, and a recorded session is exported as JSON to a path
// typed into the report.
#include "core/db.hpp"
#include "core/json.hpp"
#include "frontend/tests/e2e_support.hpp"

namespace zindo {
namespace {

using namespace e2e;

TEST(HooksEndToEnd, SwitchOnClaudeHooksAndExportTheProvenanceReport) {
  if (!have_display_tools()) GTEST_SKIP() << "Xvfb or WebKitWebDriver missing";
  App app;
  // One finished agent session of an hour ago, recorded by an earlier run.
  {
    fs::create_directories(app.data);
    auto pool = core::db::init_pool(app.data / "zindo.db");
    ASSERT_TRUE(pool) << pool.error().message;
    auto conn = pool->get();
    ASSERT_TRUE(conn);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto st = (*conn)->prepare(
        "INSERT INTO agent_sessions (id, pane_id, workspace_id, workspace_name, agent_name, "
        "agent_kind, started_at, ended_at, updated_at, outcome, prompts, tokens_input, "
        "cost_usd_micros) VALUES ('s-1', 'p', 'w', 'Demo', 'Claude', 'claude', ?1, ?2, ?2, "
        "'closed', 4, 1200, 250000)");
    ASSERT_TRUE(st);
    st->bind(1, static_cast<int64_t>(now - 3600)).bind(2, static_cast<int64_t>(now - 600));
    ASSERT_TRUE(st->run());
  }
  ASSERT_TRUE(app.start());
  Session& s = app.s();

  // The graph's onboarding card would cover the lower right corner.
  ASSERT_TRUE(s.wait_for("[data-testid=graph-onboarding-dismiss]"));
  ASSERT_TRUE(s.click("[data-testid=graph-onboarding-dismiss]"));
  ASSERT_TRUE(s.click("[data-testid=view-settings]"));
  ASSERT_TRUE(s.wait_for("[data-testid=hooks-claude][data-installed=false]"));
  ASSERT_TRUE(s.click("[data-testid=hooks-claude-toggle]"));
  ASSERT_TRUE(s.wait_for("[data-testid=hooks-claude][data-installed=true]"))
      << s.text_of("[data-testid=hook-settings]").dump();
  const fs::path settings = app.home / ".claude" / "settings.json";
  ASSERT_TRUE(fs::exists(settings));
  auto root = core::Json::parse(testing::read_file(settings));
  EXPECT_EQ(root["hooks"]["SessionStart"].size(), 1u);
  EXPECT_EQ(s.attr_of("[data-testid=hooks-codex]", "data-installed"), "false");

  // Grounding with zindo-mcp beside the program but no graph set up says which is missing.
  ASSERT_TRUE(s.click("[data-testid=grounding-toggle]"));
  ASSERT_TRUE(s.wait_for("[data-testid=grounding-error]"))
      << s.text_of("[data-testid=hook-settings]").dump();
  EXPECT_EQ(s.text_of("[data-testid=grounding-error]"),
            "the graph is not set up \u2014 grounding hook not installed");
  EXPECT_EQ(s.attr_of("[data-testid=hook-settings]", "data-grounding"), "false");

  // The report shows the session; the export writes it where the path says.
  ASSERT_TRUE(s.wait_for("[data-testid=provenance][data-sessions='1']"))
      << s.text_of("[data-testid=provenance]").dump();
  ASSERT_TRUE(s.wait_for("[data-testid=provenance-session][data-session-id=s-1]"));
  const fs::path out = app.tmp.path() / "sessions.json";
  ASSERT_TRUE(s.type("[data-testid=provenance-dest]", out.string()));
  ASSERT_TRUE(s.wait_for("[data-testid=provenance-export]:not([disabled])"));
  ASSERT_TRUE(s.click("[data-testid=provenance-export]"));
  ASSERT_TRUE(s.wait_for("[data-testid=provenance-exported][data-sessions='1']"))
      << s.text_of("[data-testid=provenance]").dump();
  auto doc = core::Json::parse(testing::read_file(out));
  EXPECT_EQ(doc["format"], "zindo.provenance");
  ASSERT_EQ(doc["sessions"].size(), 1u);
  EXPECT_EQ(doc["sessions"][0]["id"], "s-1");
  EXPECT_EQ(doc["totals"]["prompts"], 4);

  // A relative path is refused with the core's text.
  ASSERT_TRUE(s.type("[data-testid=provenance-dest]", "sessions.json", true));
  ASSERT_TRUE(s.click("[data-testid=provenance-export]"));
  ASSERT_TRUE(s.wait_for("[data-testid=provenance-export-error]"));
  EXPECT_EQ(s.text_of("[data-testid=provenance-export-error]"), "export path must be absolute");
}

}  // namespace
}  // namespace zindo
