#include "desktop/graph_engine.hpp"

#include <pwd.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/tests/support/test_support.hpp"
#include "core/text.hpp"
#include "desktop/graph.hpp"
#include "desktop/tests/driver_client.hpp"
#include "desktop/tests/graph_engine_support.hpp"
#include "kg/jsonl.hpp"
#include "kg/tests/kg_test_util.hpp"
#include "mcp/tests/cli_util.hpp"

namespace zindo::desktop::graph {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
using Json = testing::DesktopDriver::Json;

const std::string kHex = std::string(64, 'a');

unsigned mode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

void write_private(const fs::path& p, const std::string& text) {
  write_file(p, text);
  ::chmod(p.c_str(), 0600);
}

TEST(GraphFiles, RuntimeUrlIsTrimmedAndCheckedWhole) {
  testing::TempHome home;
  fs::path url_file = graph_dir() / "runtime-url";
  EXPECT_EQ(resolved_url("zindo-local").error().message, kUnavailableText);
  EXPECT_EQ(resolved_url("").error().message, kUnavailableText);

  const std::string good = runtime_url(kHex);
  ASSERT_EQ(good.size(), 112u);
  struct Case {
    std::string content;
    bool ok;
  } cases[] = {
      {good + "\n  ", true},
      {runtime_url(std::string(64, 'F')), true},
      {"postgresql://zindo_app:" + kHex + "@127.0.0.2:15432/zindo_kg", false},
      {"postgresql://zindo_app:" + kHex + "@127.0.0.1:15433/zindo_kg", false},
      {"postgresql://zindo_apq:" + kHex + "@127.0.0.1:15432/zindo_kg", false},
      {runtime_url(std::string(63, 'a')), false},
      {runtime_url(std::string(65, 'a')), false},
      {runtime_url(std::string(63, 'a') + "g"), false},
  };
  for (const auto& c : cases) {
    write_private(url_file, c.content);
    for (const char* key :
         {"zindo-local", "", "postgresql://zindo:zindo@127.0.0.1:15432/zindo_kg"}) {
      auto r = resolved_url(key);
      if (c.ok) {
        ASSERT_TRUE(r) << c.content;
        EXPECT_EQ(*r, std::string(core::trim_white_space(c.content)));
      } else {
        ASSERT_FALSE(r) << c.content;
        EXPECT_EQ(r.error().message, kInvalidRuntimeUrlText);
      }
    }
  }
  // A custom key comes back unchanged, even when it is not a URL.
  for (const char* key : {" postgresql://x@y/z ", "not a url"}) EXPECT_EQ(*resolved_url(key), key);
}

TEST(GraphFiles, CredentialsAreCreatedOnceAndNeverReplaced) {
  testing::TempDir dir;
  std::optional<core::Result<LocalCredentials>> a, b;
  std::thread t1([&] { a = credentials_in(dir.path()); });
  std::thread t2([&] { b = credentials_in(dir.path()); });
  t1.join();
  t2.join();
  ASSERT_TRUE(*a) << a->error().message;
  ASSERT_TRUE(*b) << b->error().message;
  EXPECT_EQ((*a)->admin, (*b)->admin);
  EXPECT_EQ((*a)->runtime, (*b)->runtime);
  EXPECT_NE((*a)->admin, (*a)->runtime);
  fs::path file = dir.path() / "credentials.json";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(testing::read_file(file),
            "{\"admin\":\"" + (*a)->admin + "\",\"runtime\":\"" + (*a)->runtime + "\"}");
  EXPECT_TRUE(std::regex_match((*a)->admin, std::regex("[0-9a-f]{64}")));
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir.path())) entries += !e.path().empty();
  EXPECT_EQ(entries, 1);  // no temporary file left

  struct Case {
    std::string content;
    unsigned mode;
    std::string error;  // empty: loads
  } cases[] = {
      {"{\"runtime\":\"" + kHex + "\",\"admin\":\"" + kHex + "\",\"extra\":1}", 0600, ""},
      {"{\"admin\":\"" + kHex + "\",\"runtime\":\"" + std::string(63, 'a') + "\"}", 0600,
       "Graph credentials have an invalid format"},
      {"{\"admin\":\"" + kHex + "\"}", 0600,
       "Graph credentials are invalid; restore credentials.json from backup instead of "
       "regenerating passwords"},
      {"{\"admin\":\"" + kHex + "\",\"runtime\":\"" + kHex + "\"}", 0644,
       "Cannot read private graph credentials: secret must have owner-only permissions"},
  };
  for (const auto& c : cases) {
    write_file(file, c.content);
    ::chmod(file.c_str(), c.mode);
    auto r = credentials_in(dir.path());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.content;
      EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_EQ(testing::read_file(file), c.content);  // left in place
  }
}

// Marks Docker as the form used before, so the choice does not depend on who runs the test.
void used_docker_before() {
  fs::create_directories(graph_dir());
  write_file(graph_dir() / "engine", "docker\n");
}

TEST(GraphFiles, UpWithTheDaemonStoppedLeavesTheFilesWritten) {
  testing::TempHome home;
  testing::EngineDocker docker;
  used_docker_before();
  docker.answer("info", 1);
  auto r = up();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with(
      "Docker is installed but its daemon isn't answering. Start it with `sudo systemctl start "
      "docker`"))
      << r.error().message;
  for (const char* f : {"docker-compose.yml", "schema.sql", "admin-password", "credentials.json"})
    EXPECT_TRUE(fs::exists(graph_dir() / f)) << f;
  EXPECT_EQ(mode_of(graph_dir() / "admin-password"), 0600u);
  EXPECT_FALSE(fs::exists(graph_dir() / "runtime-url"));
  auto creds = credentials_in(graph_dir());
  ASSERT_TRUE(creds);
  EXPECT_EQ(testing::read_file(graph_dir() / "admin-password"), creds->admin);
  std::string compose = testing::read_file(graph_dir() / "docker-compose.yml");
  for (const char* part : {"name: zindo-graph", "image: pgvector/pgvector:pg16",
                           "\"127.0.0.1:15432:5432\"", "zindo-graph-data:"})
    EXPECT_NE(compose.find(part), std::string::npos) << part;
}

TEST(GraphFiles, TheFormFollowsWhatRanBefore) {
  testing::TempHome home;
  const fs::path dir = graph_dir();
  struct Case {
    std::vector<std::string> files;
    EngineForm want;
  } cases[] = {
      {{"engine"}, EngineForm::Docker},
      // A Docker engine from before the record: its compose file and a provisioned URL.
      {{"docker-compose.yml", "runtime-url"}, EngineForm::Docker},
      // An existing cluster wins over everything else.
      {{"cluster/PG_VERSION", "engine", "docker-compose.yml", "runtime-url"}, EngineForm::Cluster},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir / "cluster");
    for (const auto& f : c.files) write_file(dir / f, f == "engine" ? "docker\n" : "15\n");
    EXPECT_EQ(engine_form(), c.want) << c.files.front();
  }
}

TEST(GraphFiles, DockerAdviceSpeaksOfWhatIsMissing) {
  testing::TempHome home;
  testing::EngineDocker docker;
  used_docker_before();
  const std::string denied =
      "permission denied while trying to connect to the Docker daemon socket at "
      "unix:///var/run/docker.sock";
  const std::string no_compose =
      "Docker is installed but its compose tool isn't: neither the `docker compose` plugin nor "
      "the `docker-compose` program was found.";
  struct Case {
    int info_rc;
    std::string info_err;
    bool plugin;
    std::string up_error;  // the start of up's and down's error
  } cases[] = {
      {1, "Cannot connect to the Docker daemon at unix:///var/run/docker.sock.", true,
       "Docker is installed but its daemon isn't answering."},
      {1, denied, true,
       "Docker is installed but this user may not use its daemon (permission denied on "
       "/var/run/docker.sock). Add yourself to the docker group"},
      // Debian's docker.io: no plugin, and no docker-compose either.
      {0, "", false, no_compose},
  };
  for (const auto& c : cases) {
    docker.answer("info", c.info_rc);
    write_file(docker.dir() / "info.err", c.info_err);
    if (c.plugin)
      fs::remove(docker.dir() / "no-compose");
    else
      write_file(docker.dir() / "no-compose", "");
    auto r = up();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.up_error)) << r.error().message;
    if (!c.plugin) {
      auto d = down();
      ASSERT_FALSE(d);
      EXPECT_TRUE(d.error().message.starts_with(no_compose)) << d.error().message;
    }
  }
  EXPECT_EQ(docker_state(), DockerState::Ready);

  // The separate docker-compose program stands in for the missing plugin.
  EXPECT_FALSE(compose_command());
  fs::path standalone = docker.bin() / "docker-compose";
  write_file(standalone, "#!/bin/sh\nexec docker compose \"$@\"\n");
  ::chmod(standalone.c_str(), 0755);
  auto cmd = compose_command();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, std::vector<std::string>{standalone.string()});
}

// Through the real dispatcher: a driver with a temporary HOME, data folder and PATH.
class EngineCommands : public ::testing::Test {
 protected:
  testing::TempHome home;
  testing::ScopedEnv hub{"ZINDO_EMBED_HUB", "http://127.0.0.1:1"};
  testing::TempDir data;
};

TEST_F(EngineCommands, WithoutTheEngineStatusIsFalseAndViewsFailClearly) {
  testing::ScopedEnv path("PATH", "/nonexistent");
  testing::DesktopDriver driver(data.path());
  Json s = driver.call("graph_status");
  ASSERT_TRUE(s.contains("ok")) << s.dump();
  EXPECT_FALSE(s["ok"]["docker_ready"]);
  EXPECT_FALSE(s["ok"]["container_running"]);
  EXPECT_FALSE(s["ok"]["db_reachable"]);
  EXPECT_EQ(s["ok"]["kg_url"], "");
  EXPECT_EQ(
      driver.call("graph_status", {{"kgUrl", "postgresql://u:p@127.0.0.1:1/x"}})["ok"]["kg_url"],
      "postgresql://u:p@127.0.0.1:1/x");

  // A malformed id fails before any connection; a missing engine fails with the next step.
  Json n = driver.call("graph_node_neighbors", {{"nodeId", "not-a-uuid"}});
  ASSERT_TRUE(n.contains("err")) << n.dump();
  EXPECT_TRUE(n["err"].get<std::string>().starts_with("UUID parsing failed: ")) << n.dump();
  EXPECT_EQ(driver.call("graph_overview")["err"], kUnavailableText);
  EXPECT_EQ(driver.call("graph_brief", {{"workspaceId", "w"}})["err"], kUnavailableText);
  Json cfg = driver.call("graph_mcp_config");
  EXPECT_EQ(cfg["ok"].dump(), R"({"mcp_path":null,"kg_url":""})");
  EXPECT_EQ(
      driver.call("graph_mirror_membership", {{"orgId", "11111111-1111-4111-8111-111111111111"},
                                              {"orgName", "A"},
                                              {"role", "member"}})["ok"],
      false);
  EXPECT_TRUE(driver
                  .call("graph_mirror_membership",
                        {{"orgId", "x"}, {"orgName", "A"}, {"role", "member"}})["err"]
                  .get<std::string>()
                  .starts_with("UUID parsing failed: "));
  EXPECT_TRUE(driver.call("graph_insights")["err"].get<std::string>().find(
                  "missing required key days") != std::string::npos);
}

TEST_F(EngineCommands, ViewsOfACustomGraphKey) {
  ZINDO_REQUIRE_PG(url);
  {
    auto g = kg::KnowledgeGraph::connect(url);
    ASSERT_TRUE(g && g->ensure_event_schema());
    g->pool().close();
  }
  testing::DesktopDriver driver(data.path());
  Json o = driver.call("graph_overview", {{"kgUrl", url}, {"workspaceId", "w"}});
  EXPECT_EQ(
      o["ok"].dump(),
      R"({"stats":{"total":0,"decisions":0,"attempts":0,"files":0,"notes":0,"contributors":0,"latest":null}})");
  EXPECT_EQ(driver.call("graph_subgraph", {{"kgUrl", url}})["ok"].dump(),
            R"({"nodes":[],"edges":[]})");
  EXPECT_EQ(driver.call("graph_list_nodes", {{"kgUrl", url}, {"limit", -3}})["ok"].dump(), "[]");
  EXPECT_TRUE(driver.call("graph_list_nodes", {{"kgUrl", url}, {"limit", 1.5}})["err"]
                  .get<std::string>()
                  .starts_with("invalid args `limit`"));
  Json r = driver.call("graph_recall", {{"kgUrl", url}});
  EXPECT_EQ(r["ok"]["stats"]["ground_passes"], 0) << r.dump();
  Json i = driver.call("graph_insights", {{"kgUrl", url}, {"days", 7}});
  EXPECT_EQ(i["ok"]["currency"], "USD") << i.dump();
  EXPECT_EQ(driver.call("graph_brief", {{"kgUrl", url}, {"workspaceId", "w"}})["ok"], "");
  EXPECT_EQ(driver.call("graph_mcp_config", {{"kgUrl", url}})["ok"]["kg_url"], url);
}

TEST_F(EngineCommands, BackupEqualsAnExportApartFromItsTime) {
  ZINDO_REQUIRE_PG(url);
  auto g = kg::KnowledgeGraph::connect(url);
  ASSERT_TRUE(g && g->ensure_event_schema());
  testing::pg_exec(url, "INSERT INTO kg_node (kind, label, body) VALUES ('Note', 'n', 'b')");
  fs::path backup = backup_path();
  write_file(fs::path(backup.string() + ".partial"), "stale bytes from a crash\n");
  backup_once(url);
  ASSERT_TRUE(fs::exists(backup));
  EXPECT_FALSE(fs::exists(fs::path(backup.string() + ".partial")));

  struct StringSink : kg::ByteSink {
    std::string text;
    core::Result<void> write(std::string_view b) override {
      text += b;
      return {};
    }
    core::Result<void> flush() override { return {}; }
  } sink;
  ASSERT_TRUE(kg::export_jsonl(*g, sink));
  auto no_time = [](std::string s) {
    return std::regex_replace(s, std::regex("\"exported_at\":\"[^\"]*\""), "T");
  };
  std::string written = testing::read_file(backup);
  EXPECT_EQ(no_time(written), no_time(sink.text));
  EXPECT_NE(written.find("\"label\":\"n\""), std::string::npos);
  g->pool().close();

  // No graph: nothing is touched.
  fs::remove(backup);
  backup_once("zindo-local");
  EXPECT_FALSE(fs::exists(backup));
}

TEST_F(EngineCommands, StartProvisionStopAndStartAgain) {
  testing::EngineDocker docker;
  ASSERT_TRUE(docker.locked());
  testing::DesktopDriver driver(data.path());

  // Two starts at once: one does the work, the other is turned away at once.
  long first = driver.request("graph_up");
  long second = driver.request("graph_up");
  Json a = driver.answer(first, std::chrono::seconds(120));
  Json b = driver.answer(second, std::chrono::seconds(120));
  Json ok = a.contains("ok") ? a : b;
  Json busy = a.contains("ok") ? b : a;
  ASSERT_TRUE(ok.contains("ok") && ok["ok"].is_null()) << a.dump() << b.dump();
  EXPECT_EQ(busy["err"], kBusyText);

  fs::path dir = graph_dir();
  EXPECT_EQ(mode_of(dir / "credentials.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "runtime-url"), 0600u);
  auto creds = credentials_in(dir);
  ASSERT_TRUE(creds);
  std::string url = testing::read_file(dir / "runtime-url");
  EXPECT_EQ(url, runtime_url(creds->runtime));

  // The runtime role writes rows but cannot change the schema or read as an administrator.
  EXPECT_EQ(testing::pg_exec(url, "INSERT INTO kg_node (kind, label) VALUES ('Note', 'from app')"),
            "");
  EXPECT_NE(testing::pg_exec(url, "CREATE TABLE intruder (x int)"), "");
  std::string admin = testing::engine_admin_url(creds->admin);
  EXPECT_EQ(kg::testing::pg_value(
                admin, "SELECT rolsuper::text FROM pg_roles WHERE rolname = 'zindo_app'"),
            "false");
  EXPECT_EQ(kg::testing::pg_value(admin,
                                  "SELECT count(*) FROM pg_auth_members m JOIN pg_roles r "
                                  "ON r.oid = m.member WHERE r.rolname = 'zindo_app'"),
            "0");

  Json s = driver.call("graph_status");
  EXPECT_TRUE(s["ok"]["docker_ready"]) << s.dump();
  EXPECT_TRUE(s["ok"]["container_running"]);
  EXPECT_TRUE(s["ok"]["db_reachable"]);
  EXPECT_EQ(s["ok"]["kg_url"], "");
  Json cfg = driver.call("graph_mcp_config")["ok"];
  EXPECT_EQ(cfg["kg_url"], "");
  ASSERT_TRUE(cfg["mcp_path"].is_string()) << cfg.dump();
  EXPECT_EQ(fs::path(cfg["mcp_path"].get<std::string>()).filename(), "zindo-mcp");

  // zindo-mcp with the same shared data folder finds the graph by itself, as the runtime role.
  std::string rpc =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"kg.write_decision","arguments":{"label":"Engine decision","body":"Written by the agent","workspace_id":"w"}}})"
      "\n";
  auto run = mcp::testing::run_mcp({}, {{"HOME", home.path().string()}}, rpc);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      kg::testing::pg_value(url, "SELECT count(*) FROM kg_node WHERE label = 'Engine decision'"),
      "1")
      << run.out << run.err;
  EXPECT_EQ(kg::testing::pg_value(admin, "SELECT count(*) FROM kg_event WHERE kind = 'write'"),
            "1");

  // Membership is mirrored into the local graph and read back for new panes.
  Json m =
      driver.call("graph_mirror_membership", {{"orgId", "11111111-1111-4111-8111-111111111111"},
                                              {"orgName", "Acme"},
                                              {"teamId", "22222222-2222-4222-8222-222222222222"},
                                              {"teamName", "Core"},
                                              {"role", "member"}});
  EXPECT_EQ(m["ok"], true) << m.dump();
  EXPECT_EQ(kg::testing::pg_value(url, "SELECT count(*) FROM kg_membership"), "1");

  // A stop keeps the data for the next start.
  EXPECT_TRUE(driver.call("graph_down", Json::object(), "main").contains("ok"));
  EXPECT_FALSE(driver.call("graph_status")["ok"]["container_running"]);
  Json again = driver.call("graph_up", Json::object(), "main");
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(kg::testing::pg_value(
                url, "SELECT count(*) FROM kg_node WHERE label IN ('from app', 'Engine decision')"),
            "2");
  EXPECT_TRUE(driver.call("graph_down").contains("ok"));

  // No secret in any child's arguments: every docker call is recorded.
  std::string calls = testing::read_file(docker.dir() / "calls");
  EXPECT_EQ(calls.find(creds->admin), std::string::npos);
  EXPECT_EQ(calls.find(creds->runtime), std::string::npos);
  EXPECT_EQ(testing::read_file(data.path() / "driver.log").find(creds->runtime), std::string::npos);
}

// The user the private cluster runs as: this one, or (PostgreSQL refuses root) the postgres
// account with the temporary folders handed to it.
std::optional<std::pair<uid_t, gid_t>> cluster_user(const std::vector<fs::path>& folders) {
  if (::geteuid() != 0) return std::nullopt;
  struct passwd* pw = ::getpwnam("postgres");
  if (!pw) return std::nullopt;
  for (const auto& f : folders) {
    (void)!::chown(f.c_str(), pw->pw_uid, pw->pw_gid);
    for (auto& e : fs::recursive_directory_iterator(f))
      (void)!::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
  }
  return std::pair{pw->pw_uid, pw->pw_gid};
}

TEST_F(EngineCommands, WithoutDockerTheEngineIsAClusterOfTheUsersOwn) {
  if (!fs::exists("/usr/lib/postgresql/15/bin/initdb") ||
      !fs::exists("/usr/share/postgresql/15/extension/vector.control"))
    GTEST_SKIP() << "PostgreSQL 15 with pgvector is not installed";
  testing::EnginePort port;
  ASSERT_TRUE(port.locked());
  testing::ScopedEnv path("PATH", "/usr/bin:/bin");
  auto user = cluster_user({home.path(), data.path()});
  if (::geteuid() == 0) {
    ASSERT_TRUE(user) << "no postgres account to run the cluster as";
  }
  // The driver's own data folder (this process keeps the first one it resolved).
  const fs::path gdir = home.path() / ".zindo" / "graph";
  fs::path cluster = gdir / "cluster";
  auto stop_leftover = [&] {
    if (!fs::exists(cluster / "postmaster.pid")) return;
    std::string cmd = std::string(user ? "/usr/sbin/runuser -u postgres -- " : "") +
                      "/usr/lib/postgresql/15/bin/pg_ctl stop -w -m immediate -D '" +
                      cluster.string() + "' >/dev/null 2>&1";
    (void)!std::system(cmd.c_str());
  };
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{stop_leftover};

  testing::DesktopDriver driver(data.path(), user);
  Json before = driver.call("graph_status")["ok"];
  EXPECT_EQ(before["engine"], "postgres") << before.dump();
  EXPECT_FALSE(before["engine_running"]);
  EXPECT_TRUE(before["engine_advice"].is_null()) << before.dump();

  Json up = driver.call("graph_up", Json::object(), "main");
  ASSERT_TRUE(up.contains("ok")) << up.dump() << testing::read_file(data.path() / "driver.log");
  // Read plainly: the files belong to the cluster's user, not to this process.
  auto j = core::Json::parse(testing::read_file(gdir / "credentials.json"));
  auto creds = LocalCredentials{j["admin"], j["runtime"]};
  std::string url = testing::read_file(gdir / "runtime-url");
  EXPECT_EQ(url, runtime_url(creds.runtime));
  for (const char* f : {"credentials.json", "runtime-url", "admin-password", "pgpass"})
    EXPECT_EQ(mode_of(gdir / f), 0600u) << f;
  EXPECT_EQ(mode_of(cluster), 0700u);
  EXPECT_FALSE(fs::exists(gdir / "docker-compose.yml"));

  Json s = driver.call("graph_status")["ok"];
  EXPECT_EQ(s["engine"], "postgres");
  EXPECT_TRUE(s["engine_running"]) << s.dump();
  EXPECT_TRUE(s["db_reachable"]);
  EXPECT_FALSE(s["container_running"]);

  // Loopback with passwords only; the same roles as the container's.
  std::string admin = testing::engine_admin_url(creds.admin);
  EXPECT_EQ(kg::testing::pg_value(admin, "SHOW listen_addresses"), "127.0.0.1");
  EXPECT_EQ(kg::testing::pg_value(admin, "SHOW unix_socket_directories"), "");
  EXPECT_EQ(kg::testing::pg_value(admin,
                                  "SELECT rolsuper::text FROM pg_roles WHERE rolname = "
                                  "'zindo_app'"),
            "false");
  EXPECT_NE(testing::pg_exec(testing::engine_admin_url(std::string(64, 'b')), "SELECT 1"), "");
  EXPECT_NE(testing::pg_exec(url, "CREATE TABLE intruder (x int)"), "");

  // zindo-mcp with the same shared data folder finds the graph by itself.
  std::string rpc =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"kg.write_decision","arguments":{"label":"Cluster note","body":"Written by the agent","workspace_id":"w"}}})"
      "\n";
  std::vector<std::string> mcp = {"/usr/bin/env", "HOME=" + home.path().string(),
                                  "ZINDO_EMBED_HUB=http://127.0.0.1:1",
                                  "ZINDO_LOG=warn,zindo_kg::embed=error", ZINDO_MCP_BIN};
  if (user) mcp.insert(mcp.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
  core::process::Options o;
  o.stdin_bytes = rpc;
  auto ran = core::process::run(mcp, o);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 0) << ran->err;
  const std::string count = "SELECT count(*) FROM kg_node WHERE label = 'Cluster note'";
  EXPECT_EQ(kg::testing::pg_value(url, count), "1") << ran->out << ran->err;

  // A stop keeps the data; the next start serves it again; a second stop is harmless.
  EXPECT_TRUE(driver.call("graph_down", Json::object(), "main").contains("ok"));
  EXPECT_FALSE(driver.call("graph_status")["ok"]["engine_running"]);
  EXPECT_NE(testing::pg_exec(url, "SELECT 1"), "");
  EXPECT_TRUE(driver.call("graph_down").contains("ok"));
  Json again = driver.call("graph_up", Json::object(), "main");
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(kg::testing::pg_value(url, count), "1");
  EXPECT_TRUE(driver.call("graph_down").contains("ok"));
  EXPECT_FALSE(fs::exists(cluster / "postmaster.pid"));
  EXPECT_EQ(testing::read_file(data.path() / "driver.log").find(creds.admin), std::string::npos);
}

TEST_F(EngineCommands, FailedProvisioningKeepsTheRuntimeUrl) {
  testing::EngineDocker docker;
  ASSERT_TRUE(docker.locked());
  ASSERT_TRUE(up());
  std::string before = testing::read_file(graph_dir() / "runtime-url");
  // The container's psql fails: nothing is published.
  fs::path real = docker.bin() / "docker";
  fs::path wrapped = docker.bin() / "docker.real";
  fs::rename(real, wrapped);
  write_file(real, "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = psql ] && exit 3; done\nexec \"" +
                       wrapped.string() + "\" \"$@\"\n");
  ::chmod(real.c_str(), 0755);
  auto r = up();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Graph credential provisioning failed;"));
  EXPECT_EQ(testing::read_file(graph_dir() / "runtime-url"), before);
  fs::rename(wrapped, real);
  ASSERT_TRUE(down());
}

}  // namespace
}  // namespace zindo::desktop::graph
