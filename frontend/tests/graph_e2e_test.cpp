// Drives the graph views of the real zindo-desktop: the engine is started from the settings
// view against the stand-in docker (a real PostgreSQL behind it), an agent writes a decision
// through zindo-mcp, and the explorer finds it by search and draws it on its canvas.
#include <pwd.h>

#include <fstream>

#include "core/process.hpp"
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

// Without Docker the engine is a PostgreSQL cluster of the person's own. PostgreSQL refuses
// root, so under root the program runs as the postgres account, its folders handed over.
TEST(GraphEndToEnd, WithoutDockerTheEngineStartsStopsAndKeepsTheNote) {
  if (!have_display_tools()) GTEST_SKIP() << "Xvfb or WebKitWebDriver missing";
  if (!fs::exists("/usr/share/postgresql/15/extension/vector.control"))
    GTEST_SKIP() << "PostgreSQL 15 with pgvector is not installed";
  testing::EnginePort port;
  ASSERT_TRUE(port.locked());
  App app;
  const bool root = ::geteuid() == 0;
  struct passwd* pw = root ? ::getpwnam("postgres") : nullptr;
  if (root) {
    ASSERT_NE(pw, nullptr);
  }
  // No docker on PATH (nor an answering one anywhere); the program sees only the system's.
  const std::string path = "/usr/bin:/bin";
  fs::path wrapper = app.tmp.path() / "zindo-desktop";
  testing::write_file(wrapper, "#!/bin/sh\nexec " +
                                   std::string(root ? "/usr/sbin/runuser -u postgres -- " : "") +
                                   "/usr/bin/env HOME=\"$HOME\" PATH=" + path + " '" +
                                   ZINDO_DESKTOP_BIN + "' \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);
  app.binary = wrapper.string();
  app.env.push_back("ZINDO_EMBED_HUB=http://127.0.0.1:1");
  fs::create_directories(app.data);
  fs::create_directories(app.home / ".cache");  // the driver's too, made before it runs
  if (root) {
    (void)!::chown(app.tmp.path().c_str(), pw->pw_uid, pw->pw_gid);
    for (auto& e : fs::recursive_directory_iterator(app.tmp.path()))
      (void)!::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
  }
  const fs::path cluster = app.home / ".zindo" / "graph" / "cluster";
  struct StopCluster {
    fs::path dir;
    bool root;
    ~StopCluster() {
      if (!fs::exists(dir / "postmaster.pid")) return;
      std::string cmd = std::string(root ? "/usr/sbin/runuser -u postgres -- " : "") +
                        "/usr/lib/postgresql/15/bin/pg_ctl stop -w -m immediate -D '" +
                        dir.string() + "' >/dev/null 2>&1";
      (void)!std::system(cmd.c_str());
    }
  } stop_cluster{cluster, root};
  ASSERT_TRUE(app.start());
  Session& s = app.s();

  auto start_engine = [&] {
    ASSERT_TRUE(s.click("[data-testid=view-settings]"));
    ASSERT_TRUE(s.wait_for("[data-testid=graph-settings][data-work=idle]"));
    EXPECT_EQ(s.attr_of("[data-testid=graph-settings]", "data-engine"), "postgres");
    EXPECT_NE(s.text_of("[data-testid=graph-form]").dump().find("no Docker needed"),
              std::string::npos);
    ASSERT_TRUE(s.click("[data-testid=graph-start]"));
    ASSERT_TRUE(wait_until(
        [&] {
          return s.attr_of("[data-testid=graph-settings]", "data-db-reachable") == "true" &&
                 s.attr_of("[data-testid=graph-settings]", "data-work") == "idle";
        },
        std::chrono::seconds(120)))
        << s.text_of("[data-testid=graph-error]").dump();
    EXPECT_EQ(s.attr_of("[data-testid=graph-settings]", "data-engine-running"), "true");
  };
  auto find_note = [&] {
    ASSERT_TRUE(s.click("[data-testid=view-graph]"));
    ASSERT_TRUE(s.wait_for("[data-testid=graph-search]"));
    ASSERT_TRUE(s.type("[data-testid=graph-search]", "pg_ctl"));
    ASSERT_TRUE(s.wait_for("[data-testid=graph-node]"));
    EXPECT_NE(s.text_of("[data-testid=graph-node]").dump().find("The engine runs under pg_ctl"),
              std::string::npos);
  };
  start_engine();
  if (::testing::Test::HasFatalFailure()) return;

  // An agent writes a note through zindo-mcp (as the same user), which finds the graph itself.
  std::string rpc =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"kg.remember","arguments":{"label":"The engine runs under pg_ctl","body":"No Docker on this machine","workspace_id":"e2e"}}})"
      "\n";
  std::vector<std::string> mcp = {"/usr/bin/env", "HOME=" + app.home.string(),
                                  "ZINDO_EMBED_HUB=http://127.0.0.1:1",
                                  "ZINDO_LOG=warn,zindo_kg::embed=error", ZINDO_MCP_BIN};
  if (root) mcp.insert(mcp.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
  core::process::Options o;
  o.stdin_bytes = rpc;
  auto ran = core::process::run(mcp, o);
  ASSERT_TRUE(ran);
  ASSERT_EQ(ran->exit_code, 0) << ran->err;
  ASSERT_NE(ran->out.find("\"id\":2,\"result\""), std::string::npos) << ran->out;
  find_note();

  // Stop: the server ends; start again: the note is still there.
  ASSERT_TRUE(s.click("[data-testid=view-settings]"));
  ASSERT_TRUE(s.wait_for("[data-testid=graph-settings][data-work=idle]"));
  // Under load a click can land while the view redraws and be lost: Stop is pressed again
  // while the engine still runs with nothing under way.
  auto stopped = [&] {
    return s.attr_of("[data-testid=graph-settings]", "data-engine-running") == "false" &&
           s.attr_of("[data-testid=graph-settings]", "data-work") == "idle";
  };
  for (int press = 0; press < 3 && !stopped(); ++press) {
    if (s.attr_of("[data-testid=graph-settings]", "data-work") == "idle") {
      ASSERT_TRUE(s.click("[data-testid=graph-stop]"));
    }
    wait_until(stopped, std::chrono::seconds(20));
  }
  ASSERT_TRUE(stopped()) << s.text_of("[data-testid=graph-settings]").dump();
  EXPECT_FALSE(fs::exists(cluster / "postmaster.pid"));
  start_engine();
  if (::testing::Test::HasFatalFailure()) return;
  find_note();
  std::string png = s.screenshot();
  if (!png.empty()) {
    fs::create_directories(ZINDO_ARTIFACT_DIR);
    std::ofstream(fs::path(ZINDO_ARTIFACT_DIR) / "graph-cluster.png", std::ios::binary) << png;
  }
  ASSERT_TRUE(s.click("[data-testid=view-settings]"));
  ASSERT_TRUE(s.wait_for("[data-testid=graph-settings][data-work=idle]"));
  ASSERT_TRUE(s.click("[data-testid=graph-stop]"));
  EXPECT_TRUE(wait_until(
      [&] { return s.attr_of("[data-testid=graph-settings]", "data-engine-running") == "false"; },
      std::chrono::seconds(60)));
}

}  // namespace
}  // namespace zindo
