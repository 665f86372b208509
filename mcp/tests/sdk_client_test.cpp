// zindo-mcp against a client we did not write: the official MCP TypeScript SDK, installed
// from the npm registry (exact versions from the lock file) into the build tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "core/json.hpp"
#include "core/tests/support/test_support.hpp"
#include "kg/lib.hpp"

namespace zindo::mcp {
namespace {

namespace fs = std::filesystem;

// Runs a shell command line and returns its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {-1, ""};
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

std::string shell_quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(SdkClient, PingsListsTheToolsAndCallsThem) {
  ZINDO_REQUIRE_PG(url);
  {
    auto kg = kg::KnowledgeGraph::connect(url);
    ASSERT_TRUE(kg && kg->ensure_event_schema());
  }
  const fs::path source = fs::path(__FILE__).parent_path() / "sdk";
  const fs::path dir = fs::path(ZINDO_MCP_BIN).parent_path() / "sdk-client";
  fs::create_directories(dir);
  for (const char* f : {"package.json", "package-lock.json", "client.mjs"})
    fs::copy_file(source / f, dir / f, fs::copy_options::overwrite_existing);
  if (!fs::exists(dir / "node_modules" / "@modelcontextprotocol" / "sdk")) {
    auto [status, out] = run("cd " + shell_quoted(dir) + " && npm ci --no-audit --no-fund 2>&1");
    ASSERT_EQ(status, 0) << "npm ci failed:\n" << out;
  }
  // The server runs in a home of its own, its embedder kept from the model hub, so that it
  // leaves nothing in the machine's home.
  zindo::testing::TempDir home;
  auto [status, out] = run("cd " + shell_quoted(dir) + " && HOME=" + shell_quoted(home.path()) +
                           " ZINDO_EMBED_HUB=http://127.0.0.1:1 node client.mjs " +
                           shell_quoted(ZINDO_MCP_BIN) + " " + shell_quoted(url) + " 2>&1");
  ASSERT_EQ(status, 0) << out;
  std::string last = out.substr(0, out.find_last_not_of('\n') + 1);
  last = last.substr(last.rfind('\n') + 1);
  auto summary = core::Json::parse(last, nullptr, false);
  ASSERT_FALSE(summary.is_discarded()) << out;
  EXPECT_EQ(summary["server"], core::Json({{"name", "zindo-graph"}, {"version", "0.7.50"}}));
  EXPECT_EQ(summary["tools"].size(), 11u);
  EXPECT_EQ(summary["tools"][0], "kg.write_decision");
  EXPECT_EQ(summary["tools"][10], "kg.link");
  std::string text = summary["text"];
  EXPECT_TRUE(text.starts_with("Noted. id=")) << text;
  EXPECT_TRUE(text.ends_with(" label=\"SDK client note\"")) << text;
  // Failed calls reach the client as results with their reason, not as thrown errors.
  EXPECT_EQ(summary["unknown"],
            core::Json({{"isError", true}, {"text", "unknown tool: kg.nothing"}}));
  EXPECT_EQ(summary["invalid"], core::Json({{"isError", true}, {"text", "missing field `body`"}}));
  EXPECT_EQ(summary["ping"], core::Json::object());
}

}  // namespace
}  // namespace zindo::mcp
