// Drives the graph views of the real zindo-desktop: the engine is started from the settings
// view against the stand-in docker (a real PostgreSQL behind it), an agent writes a decision
// through zindo-mcp, and the explorer finds it by search and draws it on its canvas.
#include <fstream>

#include "desktop/tests/graph_engine_support.hpp"
#include "frontend/tests/e2e_support.hpp"
#include "mcp/tests/cli_util.hpp"

namespace zindo {
namespace {

using namespace e2e;

TEST(GraphEndToEnd, StartTheEngineWriteADecisionAndFindItInTheExplorer) {
  if (!have_display_tools()) GTEST_SKIP() << "Xvfb or WebKitWebDriver missing";
  testing::EngineDocker docker;
  ASSERT_TRUE(docker.locked());
  App app;
  app.env.push_back("ZINDO_EMBED_HUB=http://127.0.0.1:1");
  ASSERT_TRUE(app.start());
  Session& s = app.s();

  // Settings → zindo Graph: the Docker facts, then a start with progress until reachable.
  ASSERT_TRUE(s.wait_for("[data-testid=view-settings]"));
  ASSERT_TRUE(s.click("[data-testid=view-settings]"));
  ASSERT_TRUE(s.wait_for("[data-testid=graph-settings][data-work=idle]"));
  EXPECT_EQ(s.attr_of("[data-testid=graph-settings]", "data-docker-ready"), "true");
  EXPECT_EQ(s.attr_of("[data-testid=graph-settings]", "data-db-reachable"), "false");
  ASSERT_TRUE(s.click("[data-testid=graph-start]"));
  ASSERT_TRUE(wait_until(
      [&] { return s.attr_of("[data-testid=graph-settings]", "data-db-reachable") == "true"; },
      std::chrono::seconds(120)))
      << s.text_of("[data-testid=graph-error]").dump();
  EXPECT_EQ(s.attr_of("[data-testid=graph-settings]", "data-container-running"), "true");
  EXPECT_TRUE(s.text_of("[data-testid=graph-mcp-config]").dump().find("zindo-mcp") !=
              std::string::npos);
  EXPECT_EQ(s.attr_of("[data-testid=graph-dot]", "data-reachable"), "true");

  // An agent writes a decision through the MCP server, which finds the graph by itself.
  std::string rpc =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"kg.write_decision","arguments":{"label":"Canvas rendering uses cytoscape","body":"Chosen over a home-made layout","workspace_id":"e2e","files":["frontend/src/graph/GraphCanvas.tsx"]}}})"
      "\n";
  auto run = mcp::testing::run_mcp({}, {{"HOME", app.home.string()}}, rpc);
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_NE(run.out.find("\"id\":2"), std::string::npos) << run.out;

  // The explorer: the search lists it, the canvas draws it with the file it is about.
  ASSERT_TRUE(s.click("[data-testid=view-graph]"));
  ASSERT_TRUE(s.wait_for("[data-testid=graph-search]"));
  ASSERT_TRUE(s.type("[data-testid=graph-search]", "cytoscape"));
  ASSERT_TRUE(s.wait_for("[data-testid=graph-node]"));
  Json id = s.attr_of("[data-testid=graph-node]", "data-node-id");
  ASSERT_TRUE(id.is_string());
  EXPECT_NE(s.text_of("[data-testid=graph-node]").dump().find("Canvas rendering uses cytoscape"),
            std::string::npos);
  EXPECT_EQ(s.attr_of("[data-testid=graph-node-list]", "data-count"), "1");
  ASSERT_TRUE(s.click("[data-testid=graph-refresh]"));
  ASSERT_TRUE(wait_until([&] {
    Json ids = s.attr_of("[data-testid=graph-canvas]", "data-node-ids");
    return ids.is_string() &&
           ids.get<std::string>().find(id.get<std::string>()) != std::string::npos;
  })) << s.attr_of("[data-testid=graph-canvas]", "data-node-ids").dump();
  EXPECT_EQ(s.attr_of("[data-testid=graph-canvas]", "data-node-count"), "2");  // and its File
  EXPECT_EQ(s.attr_of("[data-testid=graph-canvas]", "data-edge-count"), "1");
  EXPECT_EQ(s.attr_of("[data-testid=graph-overview]", "data-total"), "2");

  // Its neighbours: the file it governs.
  ASSERT_TRUE(s.click("[data-testid=graph-node]"));
  ASSERT_TRUE(
      wait_until([&] { return s.attr_of("[data-testid=graph-neighbors]", "data-count") == "1"; }));

  std::string png = s.screenshot();
  EXPECT_FALSE(png.empty());
  if (!png.empty()) {
    fs::create_directories(ZINDO_ARTIFACT_DIR);
    std::ofstream(fs::path(ZINDO_ARTIFACT_DIR) / "graph-explorer.png", std::ios::binary) << png;
  }

  // Stop from the settings view; the data stays in the volume. A click while the view
  // settles can be lost: it is repeated while the engine is idle and still running, a few
  // seconds apart so that a stop on its way is not asked for twice.
  ASSERT_TRUE(s.click("[data-testid=view-settings]"));
  ASSERT_TRUE(s.wait_for("[data-testid=graph-settings][data-work=idle]"));
  using Clock = std::chrono::steady_clock;
  auto clicked = Clock::now() - 10s;
  bool stopped = wait_until(
      [&] {
        if (s.attr_of("[data-testid=graph-settings]", "data-container-running") == "false")
          return true;
        if (Clock::now() - clicked >= 5s &&
            s.attr_of("[data-testid=graph-settings]", "data-work") == "idle") {
          s.click("[data-testid=graph-stop]");
          clicked = Clock::now();
        }
        return false;
      },
      90s);
  if (!stopped) {
    fs::create_directories(ZINDO_ARTIFACT_DIR);
    testing::write_file(fs::path(ZINDO_ARTIFACT_DIR) / "graph-stop.png", s.screenshot());
    FAIL() << "the engine did not stop: "
           << s.attr_of("[data-testid=graph-settings]", "data-work").dump() << " "
           << s.text_of("[data-testid=graph-error]").dump();
  }
}

}  // namespace
}  // namespace zindo
