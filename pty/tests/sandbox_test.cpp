#include "pty/sandbox.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "core/tests/support/test_support.hpp"
#include "pty/lib.hpp"
#include "pty/tests/pane_support.hpp"

namespace zindo::pty::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pty::testing::EnvVar;
using pty::testing::Output;
using zindo::testing::read_file;
using zindo::testing::TempDir;
using zindo::testing::write_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

int count_prefixed(const std::string& text, std::string_view prefix) {
  int n = 0;
  for (const auto& l : lines_of(text)) n += l.starts_with(prefix);
  return n;
}

TEST(SandboxProfile, WholeTextForAHomeWithATrailingSlash) {
  std::string deny;
  for (const auto& e : denied_entries()) {
    if (!deny.empty()) deny += "\n";
    deny += "  (subpath \"/Users/ann/" + e + "\")";
  }
  EXPECT_EQ(denied_entries().size(), 21u);
  EXPECT_EQ(build_profile("/Users/ann/", std::nullopt),
            "(version 1)\n(allow default)\n; --- deny reads of credential/secret stores ---\n"
            "(deny file-read*\n" +
                deny +
                ")\n; --- confine writes to the workspace and temp ---\n"
                "(deny file-write* (subpath \"/Users/ann/\"))\n(allow file-write*\n"
                "  (subpath \"/private/tmp\")\n  (subpath \"/private/var/folders\")\n"
                "  (subpath \"/tmp\"))\n");
}

TEST(SandboxProfile, WorkingFolderEntries) {
  auto p = build_profile("/Users/ann", fs::path("/Users/ann/src/app"));
  EXPECT_TRUE(p.starts_with("(version 1)\n"));
  EXPECT_EQ(count_prefixed(p, "  (subpath "), 21 + 4);
  EXPECT_NE(p.find("  (subpath \"/Users/ann/.ssh\")\n"), std::string::npos);
  EXPECT_NE(p.find("  (subpath \"/tmp\")\n  (subpath \"/Users/ann/src/app\"))\n"),
            std::string::npos);

  // Quotes and backslashes are escaped; a link adds its resolved path as a fifth entry.
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "li\"nk\\");
  auto linked = build_profile("/h", dir.path() / "li\"nk\\");
  EXPECT_EQ(count_prefixed(linked, "  (subpath "), 21 + 5);
  EXPECT_NE(linked.find("(subpath \"" + dir.path().string() + "/li\\\"nk\\\\\")"),
            std::string::npos)
      << linked;
  EXPECT_NE(linked.find("(subpath \"" + (dir.path() / "real").string() + "\"))\n"),
            std::string::npos);

  // Without HOME the denials hang off the root and the write denial names the empty path.
  auto homeless = build_profile("", std::nullopt);
  EXPECT_NE(homeless.find("(subpath \"/.ssh\")"), std::string::npos);
  EXPECT_NE(homeless.find("(deny file-write* (subpath \"\"))"), std::string::npos);
}

TEST(SandboxProfile, QuoteEscapesBackslashThenQuote) {
  EXPECT_EQ(quote(R"(a"b\c)"), R"("a\"b\\c")");
  EXPECT_EQ(indent({"x", "y"}), "  x\n  y");
  EXPECT_EQ(indent({}), "");
}

TEST(SandboxLayer, RefusesToRunUnconfinedWhenNoSandboxWorks) {
  if (available()) GTEST_SKIP() << "sandbox-exec exists on this machine";
  std::vector<std::string> none{"/nonexistent/bwrap", "/bin/false"};
  auto r = confined_command("/home/ann", std::nullopt, "/bin/sh", none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "sandbox requested but neither /usr/bin/sandbox-exec nor bubblewrap (bwrap) can run "
            "on this machine; the pane was not started unconfined");
}

// A home folder outside /tmp: the profile lets writes through anywhere under /tmp.
class SandboxedPane : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/var/tmp/zindo-sandbox.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    home_var_.emplace("HOME", home_.string());
    if (!confined_command(home_.string(), home_, "/bin/sh"))
      GTEST_SKIP() << "no sandbox can run here (the refusal is tested above)";
  }
  void TearDown() override { fs::remove_all(home_); }

  // Runs `script` as the agent of a sandboxed pane in `cwd` and returns its output.
  std::string run(const fs::path& cwd, const std::string& script) {
    auto s = spawn_sandboxed("sh", {"-c", script + "; echo sandbox-done"}, 24, 200, cwd, {},
                             std::nullopt);
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    if (!s) return {};
    Output out{std::move(s->output)};
    EXPECT_TRUE(out.wait_for("sandbox-done\r\n", 10s)) << out.text;
    s->handle.kill();
    return out.text;
  }

  fs::path home_;
  std::optional<EnvVar> home_var_;
  EnvVar shell_{"SHELL", "/bin/sh"};
};

TEST_F(SandboxedPane, SecretsAreUnreadableAndWritesStayInTheAllowedFolders) {
  write_file(home_ / ".ssh" / "id_ed25519", "PRIVATE-KEY");
  write_file(home_ / ".netrc", "machine x password hunter2");
  write_file(home_ / "notes.txt", "readable");
  fs::create_directories(home_ / "src" / "app");

  auto out = run(home_ / "src" / "app",
                 "echo \"ssh=[$(cat ~/.ssh/id_ed25519 2>/dev/null)]\"; "
                 "echo \"netrc=[$(cat ~/.netrc 2>/dev/null)]\"; "
                 // The test process's view of the file system is not a way around.
                 "echo \"proc=[$(cat /proc/" +
                     std::to_string(::getpid()) + "/root" + home_.string() +
                     "/.ssh/id_ed25519 2>/dev/null)]\"; "
                     "umount ~/.ssh 2>/dev/null && echo unmounted; "
                     "echo \"notes=[$(cat ~/notes.txt)]\"; "
                     "touch ~/outside 2>/dev/null && echo home-written; "
                     "touch ~/.ssh/planted 2>/dev/null && echo ssh-written; "
                     "echo work > ./inside && echo cwd-written; "
                     "t=$(mktemp /tmp/zindo-sbx.XXXXXX) && echo tmp-written && rm -f \"$t\"");
  EXPECT_NE(out.find("ssh=[]"), std::string::npos) << out;
  EXPECT_NE(out.find("netrc=[]"), std::string::npos) << out;
  EXPECT_NE(out.find("proc=[]"), std::string::npos) << out;
  EXPECT_EQ(out.find("unmounted"), std::string::npos) << out;
  EXPECT_NE(out.find("notes=[readable]"), std::string::npos) << out;
  EXPECT_EQ(out.find("home-written"), std::string::npos) << out;
  EXPECT_EQ(out.find("ssh-written"), std::string::npos) << out;
  EXPECT_NE(out.find("cwd-written"), std::string::npos) << out;
  EXPECT_NE(out.find("tmp-written"), std::string::npos) << out;

  EXPECT_FALSE(fs::exists(home_ / "outside"));
  EXPECT_FALSE(fs::exists(home_ / ".ssh" / "planted"));
  EXPECT_EQ(read_file(home_ / "src" / "app" / "inside"), "work\n");
  EXPECT_EQ(read_file(home_ / ".ssh" / "id_ed25519"), "PRIVATE-KEY");
}

TEST_F(SandboxedPane, AWorktreeInsideTheDataFolderStaysUsable) {
  write_file(home_ / ".zindo" / "github_token", "ghp_secret");
  fs::create_directories(home_ / ".zindo" / "worktrees" / "app-feat");
  write_file(home_ / ".zindo" / "worktrees" / "app-feat" / "README", "tracked");

  auto out = run(home_ / ".zindo" / "worktrees" / "app-feat",
                 "echo \"token=[$(cat ~/.zindo/github_token 2>/dev/null)]\"; "
                 "echo \"readme=[$(cat README)]\"; echo x > new && echo cwd-written");
  EXPECT_NE(out.find("token=[]"), std::string::npos) << out;
  EXPECT_NE(out.find("readme=[tracked]"), std::string::npos) << out;
  EXPECT_NE(out.find("cwd-written"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(home_ / ".zindo" / "worktrees" / "app-feat" / "new"));
}

TEST_F(SandboxedPane, KillEndsTheConfinedAgent) {
  const std::vector<std::string> argv{"sleep", pty::testing::unique_sleep(4)};
  pty::testing::ReapOnExit reap({argv});
  auto s = spawn_sandboxed("sh", {"-c", "trap '' HUP; exec sleep " + argv[1]}, 24, 80, home_, {},
                           std::nullopt);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(pty::testing::wait_process(argv, true, 10s));
  s->handle.kill();
  EXPECT_TRUE(pty::testing::wait_process(argv, false, 5s));
  EXPECT_EQ(pty::testing::wait_exit(s->handle), 1);
}

}  // namespace
}  // namespace zindo::pty::sandbox
