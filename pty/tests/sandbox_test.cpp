#include "pty/sandbox.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <filesystem>
#include <memory>

#include <fmt/core.h>

#include "core/tests/support/test_support.hpp"
#include "pty/lib.hpp"
#include "pty/tests/pane_support.hpp"

namespace zindo::pty::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pty::testing::EnvVar;
using pty::testing::Output;
using pty::testing::tcp_probe;
using pty::testing::TcpListener;
using zindo::testing::read_file;
using zindo::testing::TempDir;
using zindo::testing::write_file;

const std::string kMarkerText = "\x1b]777;zindo;agent\x07";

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
  auto r = confined_command("/home/ann", std::nullopt, "claude", "/bin/sh", Tools{none, {}});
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
    fs::create_directories(home_ / "work");
    if (!confined_command(home_.string(), home_ / "work", "sh", "/bin/sh"))
      GTEST_SKIP() << "no sandbox can run here (the refusal is tested above)";
  }
  void TearDown() override { fs::remove_all(home_); }

  // Runs `script` as the agent of a sandboxed pane in `cwd` and returns its output.
  std::string run(const fs::path& cwd, const std::string& script, const std::string& agent = "sh") {
    auto s = spawn_sandboxed(agent, {"-c", script + "; echo sandbox-done"}, 24, 200, cwd, {},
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
  auto s = spawn_sandboxed("sh", {"-c", "trap '' HUP; exec sleep " + argv[1]}, 24, 80,
                           home_ / "work", {}, std::nullopt);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(pty::testing::wait_process(argv, true, 10s));
  s->handle.kill();
  EXPECT_TRUE(pty::testing::wait_process(argv, false, 5s));
  EXPECT_EQ(pty::testing::wait_exit(s->handle), 1);
}

// A listening unix socket of the host, at a path or in the abstract namespace.
class UnixListener {
 public:
  explicit UnixListener(const std::string& name, bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::size_t off = abstract ? 1 : 0;
    std::memcpy(a.sun_path + off, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + off + name.size());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 4) == 0;
  }
  ~UnixListener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// From inside: "unix:<path>" or "abstract:<name>" connects, printing <label>=open or =closed.
std::string connect_probe(const std::string& label, const std::string& target) {
  return "/usr/bin/python3 -c 'import socket,sys\n"
         "s=socket.socket(socket.AF_UNIX)\n"
         "t=sys.argv[1]\n"
         "a=t[5:] if t.startswith(\"unix:\") else \"\\0\"+t[9:]\n"
         "try:\n s.connect(a); print(sys.argv[2]+\"=open\")\n"
         "except OSError: print(sys.argv[2]+\"=closed\")' " +
         pty::shell_quote(target) + " " + label;
}

TEST_F(SandboxedPane, SocketsInTheShownTreesAreHidden) {
  // A service's socket where the sandbox shows the host's files read-only: in a folder of
  // home that is bound back whole, in a host folder outside the system's, and in the working
  // folder; the files beside them stay readable.
  std::string tag = std::to_string(::getpid());
  fs::path srv = "/srv/zindo-sbx-" + tag;
  std::error_code ec;
  fs::create_directories(srv, ec);
  std::vector<fs::path> places{home_ / ".local" / "share" / "x", home_ / "projects" / "db", srv,
                               home_ / "work" / "run"};
  if (ec) places.erase(places.begin() + 2);  // no /srv to write here
  std::vector<std::unique_ptr<UnixListener>> listeners;
  std::string script;
  for (std::size_t i = 0; i < places.size(); ++i) {
    fs::create_directories(places[i]);
    write_file(places[i] / "beside", "beside-" + std::to_string(i));
    listeners.push_back(std::make_unique<UnixListener>((places[i] / "s.sock").string(), false));
    ASSERT_TRUE(listeners.back()->ok()) << places[i];
    if (!script.empty()) script += "; ";
    script += connect_probe("sock" + std::to_string(i), "unix:" + (places[i] / "s.sock").string()) +
              "; cat " + pty::shell_quote((places[i] / "beside").string()) + "; echo";
  }
  auto out = run(home_ / "work", script);
  listeners.clear();
  fs::remove_all(srv, ec);
  for (std::size_t i = 0; i < places.size(); ++i) {
    EXPECT_NE(out.find("sock" + std::to_string(i) + "=closed"), std::string::npos)
        << places[i] << "\n"
        << out;
    EXPECT_NE(out.find("beside-" + std::to_string(i)), std::string::npos) << places[i] << "\n"
                                                                          << out;
  }
}

TEST_F(SandboxedPane, ASocketThatGoesBeforeTheMountsDoesNotStopThePane) {
  // A service ends between the listing of the host's sockets and bubblewrap's mounts: its
  // folder is gone by the time bubblewrap would cover the socket in it. A bubblewrap in front
  // of the real one removes the folder once, just before it runs.
  fs::path dir = home_ / "projects" / "svc";
  fs::create_directories(dir);
  UnixListener listener((dir / "s.sock").string(), false);
  ASSERT_TRUE(listener.ok());
  fs::path marker = home_ / "removed";
  fs::path wrapper = home_ / "bwrap";
  write_file(wrapper, "#!/bin/sh\ncase \"$*\" in *" + (dir / "s.sock").string() + "*) [ -e " +
                          marker.string() + " ] || { touch " + marker.string() + "; rm -rf " +
                          dir.string() + "; } ;; esac\nexec /usr/bin/bwrap \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  sandbox::Tools tools;
  tools.bwrap = {wrapper.string()};
  auto s = spawn_sandboxed(tools, "sh", {"-c", "echo sandbox-done"}, 24, 200, home_ / "work", {},
                           std::nullopt);
  ASSERT_TRUE(s) << s.error().message;
  Output out{std::move(s->output)};
  EXPECT_TRUE(out.wait_for("sandbox-done\r\n", 10s)) << out.text;
  s->handle.kill();
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(SandboxedPane, NoHostSocketTerminalOrSessionVariableIsReachable) {
  // The attacks: a multiplexer server of the user's, an agent socket, a socket in /run, an
  // abstract socket, another terminal, and the variables that name them.
  std::string tag = std::to_string(::getpid());
  fs::path tmp_sock = "/tmp/zindo-sbx-" + tag + ".sock";
  fs::path tmux_sock = "/tmp/zindo-sbx-tmux-" + tag;
  fs::remove(tmp_sock);
  UnixListener in_tmp(tmp_sock.string(), false), abstract("zindo-sbx-" + tag, true);
  ASSERT_TRUE(in_tmp.ok() && abstract.ok());
  ASSERT_EQ(std::system(("tmux -S " + tmux_sock.string() + " new-session -d 'sleep 600'").c_str()),
            0);
  int host_master = -1, host_slave = -1;
  ASSERT_EQ(::openpty(&host_master, &host_slave, nullptr, nullptr, nullptr), 0);
  std::string host_pts = ::ttyname(host_slave);
  EnvVar agent("SSH_AUTH_SOCK", tmp_sock.string()), display("DISPLAY", ":0"),
      tmux("TMUX", tmux_sock.string() + ",1,0"),
      bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp_sock.string()),
      runtime("XDG_RUNTIME_DIR", "/run/user/0");

  auto out = run(home_ / "work",
                 connect_probe("tmp", "unix:" + tmp_sock.string()) + "; " +
                     connect_probe("abstract", "abstract:zindo-sbx-" + tag) + "; " + "tmux -S " +
                     tmux_sock.string() + " new-window 'touch " + (home_ / "escaped").string() +
                     "' 2>/dev/null && echo tmux-reached; "
                     "test -e " +
                     host_pts +
                     " && echo host-pts-seen; "
                     "test -e /run/user && echo host-run-seen; "
                     "echo \"vars=[${SSH_AUTH_SOCK-}${DISPLAY-}${TMUX-}${DBUS_SESSION_BUS_ADDRESS-}"
                     "${XDG_RUNTIME_DIR-}]\"; "
                     "ls /dev/pts | grep -v ptmx | wc -l | sed 's/^/own-pts=/'");
  std::system(("tmux -S " + tmux_sock.string() + " kill-server 2>/dev/null").c_str());
  ::close(host_master);
  ::close(host_slave);
  fs::remove(tmp_sock);
  fs::remove(tmux_sock);

  EXPECT_NE(out.find("tmp=closed"), std::string::npos) << out;
  EXPECT_NE(out.find("abstract=closed"), std::string::npos) << out;
  EXPECT_EQ(out.find("tmux-reached"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(home_ / "escaped"));
  EXPECT_EQ(out.find("host-pts-seen"), std::string::npos) << out;
  EXPECT_EQ(out.find("host-run-seen"), std::string::npos) << out;
  EXPECT_NE(out.find("vars=[]"), std::string::npos) << out;
}

TEST_F(SandboxedPane, ReachesTheGraphsPortAndNoOtherServiceOfTheHost) {
  // The graph on the host's loopback; another service on every address of the host.
  TcpListener graph(INADDR_LOOPBACK), other(INADDR_ANY);
  ASSERT_TRUE(graph.port() && other.port());
  std::vector<std::pair<std::string, std::string>> targets{{"loopback", "127.0.0.1"}};
  for (const auto& prefix : host_addresses())
    if (prefix.ends_with("/32")) targets.emplace_back(prefix, prefix.substr(0, prefix.size() - 3));
  ASSERT_GT(targets.size(), 1u) << "the host has an address besides loopback";
  std::string script = tcp_probe("graph", "127.0.0.1", graph.port());
  for (const auto& [label, host] : targets) script += "; " + tcp_probe(label, host, other.port());
  script +=
      "; grep -vq '^ *lo:' /proc/net/dev && echo has-device; grep nameserver /etc/resolv.conf";
  // The graph's address file is shown in its denied folder, and nothing else of that folder.
  write_file(home_ / ".zindo" / "graph" / "runtime-url", "GRAPH-URL");
  write_file(home_ / ".zindo" / "graph" / "credentials.json", "GRAPH-ADMIN");
  script += "; cat ~/.zindo/graph/runtime-url ~/.zindo/graph/credentials.json 2>/dev/null; echo";

  auto s = spawn_sandboxed("sh", {"-c", script + "; echo sandbox-done"}, 24, 200, home_ / "work",
                           {}, std::nullopt,
                           GraphAccess{graph.port(), home_ / ".zindo" / "graph" / "runtime-url"});
  ASSERT_TRUE(s) << s.error().message;
  Output out{std::move(s->output)};
  ASSERT_TRUE(out.wait_for("sandbox-done\r\n", 20s)) << out.text;
  s->handle.kill();
  EXPECT_NE(out.text.find("graph=open"), std::string::npos) << out.text;
  for (const auto& [label, host] : targets)
    EXPECT_NE(out.text.find(label + "=closed"), std::string::npos) << label << "\n" << out.text;
  EXPECT_NE(out.text.find("has-device"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("nameserver 10.0.2.3"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("GRAPH-URL"), std::string::npos) << out.text;
  EXPECT_EQ(out.text.find("GRAPH-ADMIN"), std::string::npos) << out.text;

  // Without the graph's port given, its port is closed too.
  auto closed = run(home_ / "work", tcp_probe("graph", "127.0.0.1", graph.port()));
  EXPECT_NE(closed.find("graph=closed"), std::string::npos) << closed;
}

TEST_F(SandboxedPane, AFailingOrMissingNetworkToolRefusesTheLaunch) {
  // A tool that never becomes ready is ended with whatever it started.
  const std::vector<std::string> left{"sleep", pty::testing::unique_sleep(5)};
  pty::testing::ReapOnExit reap({left});
  const struct {
    std::string script, why;
  } cases[] = {
      {"exit 1", "failed"},
      {left[0] + " " + left[1] + " & wait", "did not become ready"},
  };
  for (const auto& c : cases) {
    const fs::path tool = home_ / "bin" / "net-tool";
    write_file(tool, "#!/bin/sh\n" + c.script + "\n");
    fs::permissions(tool, fs::perms::owner_all);
    Tools failing;
    failing.network = {tool.string()};
    auto s = spawn_sandboxed(failing, "sh", {}, 24, 80, home_ / "work", {}, std::nullopt);
    ASSERT_FALSE(s) << c.script;
    EXPECT_TRUE(s.error().message.starts_with("the sandbox's network could not be set up (" +
                                              tool.string() + " " + c.why +
                                              "); the pane was not started"))
        << s.error().message;
  }
  EXPECT_TRUE(pty::testing::processes_running(left).empty());

  Tools none;
  none.network = {"/nonexistent/pasta"};
  auto missing = spawn_sandboxed(none, "sh", {}, 24, 80, home_ / "work", {}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "the sandbox needs pasta for the pane's network (install the passt package); the "
            "pane was not started");
}

TEST_F(SandboxedPane, SecretsCreatedAfterTheLaunchStayUnreadable) {
  fs::create_directories(home_ / ".aws");
  fs::create_directories(home_ / ".config");
  fs::create_directories(home_ / "dotfiles");
  fs::create_symlink(home_ / "dotfiles" / "npmrc", home_ / ".npmrc");  // dangling for now
  auto s = spawn_sandboxed("sh",
                           {"-c",
                            "read go; for f in ~/.aws/credentials ~/.npmrc ~/.config/gh/hosts.yml "
                            "~/.kube/config; do echo \"$f=[$(cat $f 2>/dev/null)]\"; done; "
                            "echo sandbox-done"},
                           24, 200, home_ / "work", {}, std::nullopt);
  ASSERT_TRUE(s) << s.error().message;
  Output out{std::move(s->output)};
  ASSERT_TRUE(out.wait_for(kMarkerText)) << out.text;
  write_file(home_ / ".aws" / "credentials", "AKIA-SECRET");
  write_file(home_ / "dotfiles" / "npmrc", "//registry/:_authToken=NPM-SECRET");
  write_file(home_ / ".config" / "gh" / "hosts.yml", "oauth_token: GH-SECRET");
  write_file(home_ / ".kube" / "config", "KUBE-SECRET");
  ASSERT_TRUE(s->handle.send_input("go\n"));
  ASSERT_TRUE(out.wait_for("sandbox-done\r\n")) << out.text;
  s->handle.kill();
  for (const char* secret : {"AKIA-SECRET", "NPM-SECRET", "GH-SECRET", "KUBE-SECRET"})
    EXPECT_EQ(out.text.find(secret), std::string::npos) << secret << "\n" << out.text;
}

TEST_F(SandboxedPane, LinuxSecretStoresAreDeniedAndTheirNeighboursReadable) {
  for (const char* secret :
       {".mozilla/firefox/p.default/cookies.sqlite", ".config/google-chrome/Default/Cookies",
        ".config/chromium/Default/Login Data", ".local/share/keyrings/login.keyring",
        ".password-store/bank.gpg", ".gnupg/private-keys-v1.d/k.key", ".config/gh/hosts.yml"})
    write_file(home_ / secret, "LINUX-SECRET");
  write_file(home_ / ".config" / "app" / "settings", "neighbour-config");
  write_file(home_ / ".local" / "share" / "app" / "data", "neighbour-data");
  auto out = run(home_ / "work",
                 "cat ~/.mozilla/firefox/p.default/cookies.sqlite ~/.config/google-chrome/Default/"
                 "Cookies ~/.config/chromium/Default/'Login Data' ~/.local/share/keyrings/"
                 "login.keyring ~/.password-store/bank.gpg ~/.gnupg/private-keys-v1.d/k.key "
                 "~/.config/gh/hosts.yml 2>/dev/null; "
                 "echo \"[$(cat ~/.config/app/settings)][$(cat ~/.local/share/app/data)]\"");
  EXPECT_EQ(out.find("LINUX-SECRET"), std::string::npos) << out;
  EXPECT_NE(out.find("[neighbour-config][neighbour-data]"), std::string::npos) << out;
}

TEST_F(SandboxedPane, WorkingFoldersAreJudgedByWhatTheyReallyName) {
  write_file(home_ / ".ssh" / "id_ed25519", "PRIVATE-KEY");
  fs::create_directories(home_ / ".zindo");
  fs::create_directory_symlink(home_ / ".ssh", home_ / "keys");
  for (const fs::path& cwd :
       {home_ / ".zindo" / ".." / ".ssh", home_ / "keys", home_, home_ / "work" / ".." / ".."}) {
    auto s = spawn_sandboxed("sh", {"-c", "cat ~/.ssh/id_ed25519"}, 24, 80, cwd, {}, std::nullopt);
    ASSERT_FALSE(s) << cwd;
    EXPECT_NE(s.error().message.find("which a confined pane may not read"), std::string::npos)
        << s.error().message;
  }
  // A spelling with ".." that stays in an allowed place works, bound where it really is.
  auto out = run(home_ / "work" / ".." / "work", "pwd; touch made && echo written");
  EXPECT_NE(out.find(home_.string() + "/work\r\n"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(home_ / "work" / "made"));
  EXPECT_EQ(read_file(home_ / ".ssh" / "id_ed25519"), "PRIVATE-KEY");
}

TEST_F(SandboxedPane, NoBlockDeviceOfTheHostCanBeRead) {
  // The attack needs root: a root agent reading the disk under the masks.
  if (::geteuid() != 0) GTEST_SKIP() << "the raw-device attack needs root";
  struct stat st {};
  ASSERT_EQ(::stat(home_.c_str(), &st), 0);
  std::string uevent =
      read_file(fmt::format("/sys/dev/block/{}:{}/uevent", major(st.st_dev), minor(st.st_dev)));
  auto name = uevent.find("DEVNAME=");
  if (name == std::string::npos) GTEST_SKIP() << "home is on no block device here";
  std::string dev = "/dev/" + uevent.substr(name + 8, uevent.find('\n', name) - name - 8);
  ASSERT_TRUE(fs::exists(dev)) << dev;
  auto out = run(home_ / "work", "head -c 512 " + dev +
                                     " >/dev/null 2>&1 && echo disk-read; "
                                     "find /dev -type b | wc -l | sed 's/^/block-devices=/'");
  EXPECT_EQ(out.find("disk-read"), std::string::npos) << out;
  EXPECT_NE(out.find("block-devices=0"), std::string::npos) << out;
}

TEST_F(SandboxedPane, AnAgentWritesItsOwnStateAndNothingElseOfHome) {
  // A stand-in for the agent, as the agent's own name on the widened PATH.
  write_file(home_ / ".local" / "bin" / "claude",
             "#!/bin/sh\n"
             "mkdir -p ~/.claude/projects && echo session > ~/.claude/projects/s.jsonl && "
             "echo state-written\n"
             "echo '{\"n\":1}' > ~/.claude.json && echo config-written\n"
             "echo x > ~/.bashrc 2>/dev/null && echo bashrc-written\n"
             "mkdir -p ~/.codex 2>/dev/null && echo other-agent-written\n"
             "echo sandbox-done\n");
  fs::permissions(home_ / ".local" / "bin" / "claude", fs::perms::owner_all);
  auto s = spawn_sandboxed("claude", {}, 24, 200, home_ / "work", {}, std::nullopt);
  ASSERT_TRUE(s) << s.error().message;
  Output out{std::move(s->output)};
  ASSERT_TRUE(out.wait_for("sandbox-done\r\n")) << out.text;
  s->handle.kill();
  EXPECT_NE(out.text.find("state-written"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("config-written"), std::string::npos) << out.text;
  EXPECT_EQ(out.text.find("bashrc-written"), std::string::npos) << out.text;
  EXPECT_EQ(out.text.find("other-agent-written"), std::string::npos) << out.text;
  EXPECT_EQ(read_file(home_ / ".claude" / "projects" / "s.jsonl"), "session\n");
  EXPECT_EQ(read_file(home_ / ".claude.json"), "{\"n\":1}\n");
  EXPECT_FALSE(fs::exists(home_ / ".bashrc"));
  EXPECT_FALSE(fs::exists(home_ / ".codex"));
}

TEST_F(SandboxedPane, EachAgentReadsOnlyItsOwnCredentials) {
  const std::vector<std::pair<std::string, std::string>> files{
      {"claude", ".claude/.credentials.json"},
      {"codex", ".codex/auth.json"},
      {"opencode", ".local/share/opencode/auth.json"},
      {"pi", ".pi/agent/auth.json"},
  };
  std::string reads;
  for (const auto& [agent, file] : files) {
    write_file(home_ / file, "CRED-" + agent);
    reads += "cat ~/" + file + " 2>/dev/null; echo; ";
  }
  // Each agent's stand-in, on the widened PATH, reads every agent's file; a plain shell pane
  // reads none.
  for (const auto& [agent, file] : files) {
    write_file(home_ / ".local" / "bin" / agent, "#!/bin/sh\n" + reads + "echo sandbox-done\n");
    fs::permissions(home_ / ".local" / "bin" / agent, fs::perms::owner_all);
  }
  for (const std::string agent : {"claude", "codex", "opencode", "pi", "sh"}) {
    auto s = agent == "sh" ? spawn_sandboxed("sh", {"-c", reads + "echo sandbox-done"}, 24, 200,
                                             home_ / "work", {}, std::nullopt)
                           : spawn_sandboxed(agent, {}, 24, 200, home_ / "work", {}, std::nullopt);
    ASSERT_TRUE(s) << agent << ": " << s.error().message;
    Output out{std::move(s->output)};
    ASSERT_TRUE(out.wait_for("sandbox-done\r\n")) << agent << "\n" << out.text;
    s->handle.kill();
    for (const auto& [owner, file] : files) {
      bool seen = out.text.find("CRED-" + owner) != std::string::npos;
      EXPECT_EQ(seen, owner == agent) << agent << " pane, " << owner << "'s " << file << "\n"
                                      << out.text;
    }
  }
}

}  // namespace
}  // namespace zindo::pty::sandbox
