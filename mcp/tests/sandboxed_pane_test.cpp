// The graph from a sandboxed pane: the agent's zindo-mcp, started inside the pane's own
// network namespace, reaches the local graph on the host's loopback, while no other service
// of the host can be reached from there.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "core/tests/support/test_support.hpp"
#include "mcp/tests/cli_util.hpp"
#include "mcp/tests/server_util.hpp"
#include "pty/lib.hpp"
#include "pty/sandbox.hpp"
#include "pty/tests/pane_support.hpp"

namespace zindo::mcp {
namespace {

namespace fs = std::filesystem;
namespace pane = pty::testing;

// The port of a postgres URL's 127.0.0.1 address.
std::uint16_t port_of(const std::string& url) {
  auto at = url.find("@127.0.0.1:");
  return at == std::string::npos
             ? 0
             : static_cast<std::uint16_t>(std::stoi(url.substr(at + std::strlen("@127.0.0.1:"))));
}

TEST(SandboxedPaneGraph, TheAgentsServerWritesANoteWhileOtherHostServicesStayOut) {
  ZINDO_REQUIRE_PG(url);
  const std::uint16_t port = port_of(url);
  ASSERT_NE(port, 0) << url;
  // The schema is set up from outside, before the pane's server needs it.
  ASSERT_EQ(testing::run_mcp({"migrate"}, {{"ZINDO_KG_URL", url}}).status, 0);

  std::string tmpl = "/var/tmp/zindo-sandbox-graph.XXXXXX";
  // mkdtemp replaces the X's in place, so the path may be read from tmpl only after this call.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path home = tmpl;
  fs::create_directories(home / "work");
  pane::EnvVar home_var("HOME", home.string()), shell("SHELL", "/bin/sh");
  if (!pty::sandbox::confined_command(home.string(), home / "work", "sh", "/bin/sh")) {
    // GTEST_SKIP returns from the test, so the directory has to be removed first.
    fs::remove_all(home);
    GTEST_SKIP() << "no sandbox can run here";
  }
  // The local graph's address, where the desktop publishes it.
  const fs::path url_file = home / ".zindo" / "graph" / "runtime-url";
  zindo::testing::write_file(url_file, url + "\n");
  fs::permissions(url_file, fs::perms::owner_read | fs::perms::owner_write);
  // Listening on every interface means the probes below have a live target on each host address; a
  // closed result then comes from the sandbox and not from an absent service.
  pane::TcpListener other(INADDR_ANY);
  std::string script =
      "printf '%s\\n' " +
      pty::shell_quote(testing::call(
          1, "kg.remember", R"({"label":"From the sandbox","body":"written in a pane"})")) +
      " | ZINDO_EMBED_HUB=http://127.0.0.1:1 ZINDO_LOG=error " + ZINDO_MCP_BIN + "; echo";
  script += "; " + pane::tcp_probe("loopback", "127.0.0.1", other.port());
  for (const auto& prefix : pty::sandbox::host_addresses())
    if (prefix.ends_with("/32"))
      script += "; " + pane::tcp_probe(prefix, prefix.substr(0, prefix.size() - 3), other.port());

  auto s =
      pty::spawn_sandboxed("sh", {"-c", script + "; echo sandbox-done"}, 24, 200, home / "work", {},
                           std::nullopt, pty::sandbox::GraphAccess{port, url_file});
  ASSERT_TRUE(s) << s.error().message;
  pane::Output out{std::move(s->output)};
  // The terminal turns the newline into "\r\n". This marker is printed last, so once it arrives
  // the server's reply and all probe results are in the output.
  EXPECT_TRUE(out.wait_for("sandbox-done\r\n", std::chrono::seconds(30))) << out.text;
  s->handle.kill();
  fs::remove_all(home);

  EXPECT_NE(out.text.find("Noted. id="), std::string::npos) << out.text;
  // A missing row is raised as an SQL error, which makes the result non-empty and fails the
  // comparison.
  EXPECT_EQ(zindo::testing::pg_exec(url,
                                    "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM kg_node WHERE "
                                    "label = 'From the sandbox') THEN RAISE 'missing'; END "
                                    "IF; END $$"),
            "");
  // The absence of "=open" alone would also hold if no probe had run, so one explicit "closed" is
  // required first.
  EXPECT_NE(out.text.find("loopback=closed"), std::string::npos) << out.text;
  EXPECT_EQ(out.text.find("=open"), std::string::npos) << out.text;
}

}  // namespace
}  // namespace zindo::mcp
