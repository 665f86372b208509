/*
 * Checks the texts the sandbox image is built from (hook settings, Dockerfile, init script, proxy
 * script, themes), the tag computed from them, and the folder they are written to. The scripts are
 * run for real: hook commands by /bin/sh, the init script by bash with its container paths moved
 * into a temporary folder, and the proxy by node on a loopback port. Results are read from the
 * files they leave, such as hooks.jsonl, settings.json and out.log, or from a socket. Environment
 * changes made through EnvVar and TempHome reach the child processes, so those objects must be
 * alive when a script is run.
 */
#include "pty/image.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/json.hpp"
#include "core/tests/support/test_support.hpp"
#include "pty/container.hpp"
#include "pty/tests/pane_support.hpp"
#include "pty/themes.hpp"

namespace zindo::pty::image {
namespace {

namespace fs = std::filesystem;
using testing::EnvVar;
using zindo::testing::read_file;
using zindo::testing::TempDir;
using zindo::testing::TempHome;
using zindo::testing::write_file;

// The search goes on after the inserted text, so `to` may contain `from` without being replaced
// again. `from` must not be empty, as it would match at each position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// --- Hook settings ----------------------------------------------------------------------

TEST(HookSettings, FourManagedEventsPrintedSorted) {
  std::string text = claude_hook_settings();
  EXPECT_NE(text.back(), '\n');
  // The ordered parser keeps the keys as they stand in the text, so the event list compared below
  // shows the printed order.
  auto doc = core::OrderedJson::parse(text);
  std::vector<std::string> events;
  for (auto& [event, entries] : doc.at("hooks").items()) {
    events.push_back(event);
    // Each event holds one entry, that entry has the single key `hooks` (so no matcher), and
    // inside it is one command.
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(entries[0].size(), 1u);
    ASSERT_EQ(entries[0].at("hooks").size(), 1u);
    const auto& hook = entries[0].at("hooks")[0];
    EXPECT_EQ(hook.at("type"), "command");
    EXPECT_EQ(hook.at("command"), claude_hook_command(event));
    // The closing `true` makes the command succeed even when the part before it fails. The
    // trailing comment carries the marker by which the init script recognises settings it has
    // already merged.
    EXPECT_TRUE(hook.at("command").get<std::string>().ends_with("; true # zindo-managed-hook"));
  }
  EXPECT_EQ(events,
            (std::vector<std::string>{"Notification", "SessionStart", "Stop", "UserPromptSubmit"}));
  EXPECT_EQ(doc.size(), 1u);
  // The message reader of Notification: a 112-character prefix and a 20-character suffix.
  EXPECT_EQ(claude_hook_command("Notification").size() - claude_hook_command("Stop").size(),
            112u + 20u + std::string_view("Notification").size() - 4u);
}

// Runs a hook command the way Claude Code does, with `input` on standard input.
container::RunOutput run_hook(std::string_view event, const std::string& input) {
  // printf '%s' passes the input through without reading '%' or backslashes in it, and shell_quote
  // keeps the JSON's own quotes intact.
  return container::run("/bin/sh", {"-c", "printf '%s' " + shell_quote(input) + " | " +
                                              claude_hook_command(event) + "\n"});
}

TEST(HookSettings, HookCommandsAppendOneJsonLine) {
  TempHome home;
  fs::create_directories(home.path() / ".zindo");
  fs::path log = home.path() / ".zindo" / "hooks.jsonl";
  {
    EnvVar pane("ZINDO_PANE_ID", std::nullopt);
    // Without ZINDO_PANE_ID the hook takes its pane from KESTOMAR_PANE_ID, so this run must log
    // "legacy-7".
    EnvVar legacy("KESTOMAR_PANE_ID", "legacy-7");
    ASSERT_TRUE(run_hook("Stop", "{}").ok());
  }
  {
    EnvVar pane("ZINDO_PANE_ID", "pane-1");
    ASSERT_TRUE(
        run_hook("Notification", R"({"session_id":"s","message":"Claude needs your permission"})")
            .ok());
  }
  {
    // Both variables are removed explicitly, because the test process may itself have been started
    // with one of them set.
    EnvVar pane("ZINDO_PANE_ID", std::nullopt);
    EnvVar legacy("KESTOMAR_PANE_ID", std::nullopt);
    ASSERT_TRUE(run_hook("SessionStart", "{}").ok());  // no pane: nothing written
  }
  auto lines = container::nonblank_lines(read_file(log));
  // Three hooks ran but two had a pane; the lines stand in the order of the runs, Stop before
  // Notification.
  ASSERT_EQ(lines.size(), 2u);
  auto stop = core::Json::parse(lines[0]);
  EXPECT_EQ(stop.at("agent"), "claude");
  EXPECT_EQ(stop.at("event"), "Stop");
  EXPECT_EQ(stop.at("pane_id"), "legacy-7");
  EXPECT_TRUE(stop.at("time").is_number_integer());
  // Only the Notification command reads a message from its input; for Stop the key is left out,
  // not written empty.
  EXPECT_FALSE(stop.contains("message"));
  auto note = core::Json::parse(lines[1]);
  EXPECT_EQ(note.at("event"), "Notification");
  EXPECT_EQ(note.at("message"), "Claude needs your permission");
}

// --- Image reference --------------------------------------------------------------------

TEST(ImageTag, LowBitsOfTheHashOfEveryInput) {
  // The tag hashes these four texts in this order, joined by line feeds. The sum is worked out by
  // hand here so that a change in the library's own helper shows up.
  std::string input = dockerfile() + "\n" + claude_hook_settings() + "\n" + fingerprint() + "\n" +
                      egress_proxy_script();
  uint64_t h = 0xcbf29ce484222325ull;
  for (char c : input) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  char want[32];
  // Keeps the low 32 bits and pads to eight digits: a hash ending in 0000abcd gives
  // zindo-sandbox:0000abcd, with its leading zeros.
  std::snprintf(want, sizeof want, "zindo-sandbox:%08x", static_cast<unsigned>(h & 0xffffffffu));
  EXPECT_EQ(image_tag(), want);

  // One byte more in any input names another image.
  std::string d = dockerfile(), s = claude_hook_settings(), f = fingerprint(),
              p = egress_proxy_script();
  // image_tag_of takes the texts as arguments, so each one can be changed while the other three
  // stay fixed.
  const std::string base = image_tag_of(d, s, f, p);
  EXPECT_EQ(base, image_tag());
  EXPECT_NE(image_tag_of(d + " ", s, f, p), base);
  EXPECT_NE(image_tag_of(d, s + " ", f, p), base);
  EXPECT_NE(image_tag_of(d, s, f + " ", p), base);
  EXPECT_NE(image_tag_of(d, s, f, p + " "), base);

  std::string expected_fingerprint;
  // Names are part of the fingerprint as well as contents, so renaming a theme also leads to a new
  // image tag.
  for (const auto& t : themes::theme_files()) expected_fingerprint += t.name + "\n" + t.text + "\n";
  EXPECT_EQ(fingerprint(), expected_fingerprint);
  EXPECT_TRUE(fingerprint().starts_with("zindo-nightfall.json\n"));
}

TEST(Dockerfile, EmbedsTheInitScriptWhole) {
  const std::string& text = dockerfile();
  EXPECT_TRUE(text.starts_with("FROM node:22-bookworm-slim\n"));
  // The quotes around the end marker stop the Dockerfile's own variable expansion inside the
  // block, so the `$` expressions of the init script reach the image unchanged.
  std::string open = "COPY <<'ZINDO_INIT_END' /etc/zindo/init.bash\n";
  auto start = text.find(open);
  ASSERT_NE(start, std::string::npos);
  auto end = text.find("\nZINDO_INIT_END\n", start);
  ASSERT_NE(end, std::string::npos);
  // `end` is the line feed in front of the end marker. That line feed belongs to the script, hence
  // the + 1.
  EXPECT_EQ(text.substr(start + open.size(), end + 1 - start - open.size()), init_script());
  EXPECT_TRUE(
      text.ends_with("CMD [\"bash\", \"--init-file\", \"/etc/zindo/init.bash\", \"-i\"]\n"));
  // Every package the image installs from npm names its exact version, and the install runs
  // unprivileged into a folder that comes after the system's programs on PATH.
  auto npm = text.find("npm install -g ");
  // Together with the next check this fixes the order: switch to the user node, install, then back
  // to root and extend PATH.
  EXPECT_LT(text.find("\nUSER node\n"), npm);
  EXPECT_LT(npm, text.find("\nUSER root\nENV PATH=$PATH:/opt/zindo-agents/bin\n"));
  ASSERT_NE(npm, std::string::npos);
  // Takes the text up to the first continuation backslash, so the four packages must stand before
  // it. The '@' that ends each searched name shows that a version follows.
  std::string line = text.substr(npm, text.find('\\', npm) - npm);
  for (const char* pkg : {"@anthropic-ai/claude-code@", "@openai/codex@", "opencode-ai@",
                          "@earendil-works/pi-coding-agent@"})
    EXPECT_NE(line.find(pkg), std::string::npos) << pkg;
}

// --- Build folder -----------------------------------------------------------------------

ino_t inode_of(const fs::path& p) {
  // The inode number tells a file that was replaced from one that was left alone, even when both
  // have the same contents.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

TEST(BuildContext, WritesEachFileOnlyWhenItChanged) {
  EXPECT_EQ(write_build_context(std::nullopt).error().message, "shared data dir not set");

  TempDir data;
  // This mask strips the group and other bits from newly created files, so the 0644 checked below
  // comes out only if the writer sets the mode itself. The old mask is restored before the first
  // assertion can leave the test.
  mode_t old_mask = ::umask(077);
  auto dir = write_build_context(data.path());
  ::umask(old_mask);
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(*dir, data.path() / "sandbox");
  EXPECT_EQ(read_file(*dir / "Dockerfile"), dockerfile());
  EXPECT_EQ(read_file(*dir / "claude-hook-settings.json"), claude_hook_settings());
  EXPECT_EQ(read_file(*dir / "egress-proxy.js"), egress_proxy_script());
  for (const auto& t : themes::theme_files())
    EXPECT_EQ(read_file(*dir / "themes" / t.name), t.text);
  // The image copies these files and runs as an unprivileged user: they must be readable.
  struct stat st {};
  ::stat((*dir / "egress-proxy.js").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ino_t before = inode_of(*dir / "Dockerfile");
  // The inode is taken after this write, so it belongs to the altered file; a different one later
  // shows that the file was replaced and not overwritten in place.
  write_file(*dir / "egress-proxy.js", "tampered");
  ino_t proxy_before = inode_of(*dir / "egress-proxy.js");
  ASSERT_TRUE(write_build_context(data.path()));
  EXPECT_EQ(inode_of(*dir / "Dockerfile"), before);  // unchanged: not rewritten
  EXPECT_NE(inode_of(*dir / "egress-proxy.js"), proxy_before);
  EXPECT_EQ(read_file(*dir / "egress-proxy.js"), egress_proxy_script());
  // No temporary files are left behind.
  for (const auto& e : fs::directory_iterator(*dir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

TEST(BuildContext, WriteErrorsAreReturned) {
  TempDir data;
  // A plain file under the folder's name makes creating the folder fail.
  write_file(data.path() / "sandbox", "a file where the folder belongs");
  EXPECT_FALSE(write_build_context(data.path()));
  TempDir other;
  fs::create_directories(other.path() / "sandbox" / "Dockerfile");  // a folder in the way
  // Here the folder exists, but the file cannot take the place of a directory. The test asks for
  // some message, not for its wording.
  auto r = write_build_context(other.path());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
}

// --- Init script ------------------------------------------------------------------------

// The init script with its fixed container paths moved into a test folder, run by bash.
struct InitRun {
  // Members are initialised in the order they are declared, so home and root must come before the
  // paths built from them. The scripts find this folder as their home for as long as the object
  // lives.
  TempHome home;
  TempDir root;
  fs::path etc = root.path() / "etc";
  // Left uncreated by the constructor; the tests about old transcripts fill it themselves.
  fs::path legacy = root.path() / "legacy";
  fs::path settings = home.path() / ".claude" / "settings.json";

  // Lays out what the image holds under /etc/zindo, the hook settings and the themes, so the
  // script finds the same files at the moved paths.
  InitRun() {
    fs::create_directories(etc / "themes");
    write_file(etc / "claude-hook-settings.json", claude_hook_settings());
    for (const auto& t : themes::theme_files()) write_file(etc / "themes" / t.name, t.text);
  }
  // Can be called again on the same object: the script is written afresh while the home folder
  // keeps what the earlier run left, which is how the run-once behaviour is tested.
  container::RunOutput run() const {
    std::string script = replace_all(init_script(), "/etc/zindo", etc.string());
    script = replace_all(script, "/mnt/zindo-legacy-home", legacy.string());
    write_file(root.path() / "init.bash", script);
    return container::run("/bin/bash", {(root.path() / "init.bash").string()});
  }
  core::Json settings_json() const { return core::Json::parse(read_file(settings)); }
};

TEST(InitScript, FreshHomeGetsSettingsThemesAndTheLaunch) {
  // The settings are merged with jq, so without it the results checked here cannot come about.
  if (!fs::exists("/usr/bin/jq")) GTEST_SKIP() << "jq is not installed";
  InitRun init;
  EnvVar pane("ZINDO_PANE_ID", "p1");
  EnvVar theme("ZINDO_CLAUDE_THEME", "custom:zindo-graphite");
  // The two variables are expanded when the launch text runs, not here. If either were still set,
  // its text would follow "launched ".
  EnvVar launch("ZINDO_LAUNCH", "echo launched \"$ZINDO_LAUNCH$KESTOMAR_LAUNCH\"");
  // ZINDO_LAUNCH is set too and takes precedence, so this text must not be run.
  EnvVar legacy_launch("KESTOMAR_LAUNCH", "echo never");
  auto out = init.run();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.out, "launched \n");  // both variables are gone before the launch runs
  auto s = init.settings_json();
  EXPECT_EQ(s.at("theme"), "custom:zindo-graphite");
  EXPECT_EQ(s.at("hooks"), core::Json::parse(claude_hook_settings()).at("hooks"));
  for (const auto& t : themes::theme_files())
    EXPECT_EQ(read_file(init.home.path() / ".claude" / "themes" / t.name), t.text);
  EXPECT_TRUE(fs::is_directory(init.home.path() / ".zindo"));
}

TEST(InitScript, UserSettingsAreMergedNotReplaced) {
  if (!fs::exists("/usr/bin/jq")) GTEST_SKIP() << "jq is not installed";
  EnvVar pane("ZINDO_PANE_ID", "p1");
  EnvVar theme("ZINDO_CLAUDE_THEME", "custom:zindo-graphite");
  EnvVar launch("ZINDO_LAUNCH", std::nullopt);
  EnvVar legacy_launch("KESTOMAR_LAUNCH", std::nullopt);
  {
    // Own Stop hook and other keys: the managed Stop replaces it, the rest stays, and the
    // user's theme is kept.
    InitRun init;
    write_file(init.settings,
               R"({"model":"opus","theme":"dark","hooks":{"Stop":[{"hooks":[{"type":"command",)"
               R"("command":"mine"}]}],"PreToolUse":[{"matcher":"x","hooks":[]}]}})");
    ASSERT_TRUE(init.run().ok());
    auto s = init.settings_json();
    auto managed = core::Json::parse(claude_hook_settings()).at("hooks");
    EXPECT_EQ(s.at("model"), "opus");
    EXPECT_EQ(s.at("theme"), "dark");
    EXPECT_EQ(s.at("hooks").at("Stop"), managed.at("Stop"));
    EXPECT_EQ(s.at("hooks").at("PreToolUse")[0].at("matcher"), "x");
    // Four managed events and the user's PreToolUse make five; Stop counts once because the
    // managed entry took the place of the user's.
    EXPECT_EQ(s.at("hooks").size(), 5u);
    // The merged text goes through this side file, which must not be left behind.
    EXPECT_FALSE(fs::exists(init.settings.string() + ".new"));
  }
  {
    // Already managed: left byte for byte (even without a theme key, the theme is added).
    InitRun init;
    // The marker is found anywhere in the text, here in an unrelated key while `hooks` is empty,
    // and that is enough for the file to be left alone.
    std::string mine = R"({"hooks":{},"note":"zindo-managed-hook","theme":"light"})";
    write_file(init.settings, mine);
    ASSERT_TRUE(init.run().ok());
    EXPECT_EQ(read_file(init.settings), mine);
  }
  {
    // Not JSON: jq fails and the file is left as it was.
    InitRun init;
    write_file(init.settings, "{ not json");
    // A settings file that cannot be parsed must not keep the pane from starting, so the run still
    // succeeds.
    ASSERT_TRUE(init.run().ok());
    EXPECT_EQ(read_file(init.settings), "{ not json");
    EXPECT_FALSE(fs::exists(init.settings.string() + ".new"));
  }
}

TEST(InitScript, WithoutAPaneOnlyTheLaunchRuns) {
  InitRun init;
  // Gives the migration something to copy, so the missing ~/.claude below shows that it was
  // skipped as well.
  fs::create_directories(init.legacy / ".claude" / "projects");
  EnvVar pane("ZINDO_PANE_ID", std::nullopt);
  EnvVar legacy_pane("KESTOMAR_PANE_ID", std::nullopt);
  EnvVar launch("ZINDO_LAUNCH", std::nullopt);
  // With ZINDO_LAUNCH unset the launch text comes from this variable, and it runs although there
  // is no pane.
  EnvVar legacy_launch("KESTOMAR_LAUNCH", "echo from-legacy");
  auto out = init.run();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.out, "from-legacy\n");
  EXPECT_FALSE(fs::exists(init.home.path() / ".claude"));
  EXPECT_FALSE(fs::exists(init.home.path() / ".zindo"));
}

TEST(InitScript, TranscriptsMigrateOnceWithoutOverwriting) {
  InitRun init;
  fs::path projects = init.home.path() / ".claude" / "projects";
  write_file(init.legacy / ".claude" / "projects" / "a" / "one.jsonl", "old one");
  write_file(init.legacy / ".claude" / "projects" / "a" / "two.jsonl", "old two");
  // one.jsonl exists on both sides and the copy in the home folder must win; two.jsonl exists only
  // on the old side and must be copied.
  write_file(projects / "a" / "one.jsonl", "new one");
  EnvVar pane("ZINDO_PANE_ID", "p1");
  EnvVar launch("ZINDO_LAUNCH", std::nullopt);
  EnvVar legacy_launch("KESTOMAR_LAUNCH", std::nullopt);
  ASSERT_TRUE(init.run().ok());
  EXPECT_EQ(read_file(projects / "a" / "one.jsonl"), "new one");
  EXPECT_EQ(read_file(projects / "a" / "two.jsonl"), "old two");
  EXPECT_TRUE(fs::exists(projects / ".zindo-transcripts-migrated"));
  // Once marked, later starts copy nothing.
  write_file(init.legacy / ".claude" / "projects" / "b.jsonl", "later");
  ASSERT_TRUE(init.run().ok());
  EXPECT_FALSE(fs::exists(projects / "b.jsonl"));
}

// --- Egress proxy under Node.js ---------------------------------------------------------

int free_port() {
  // Binding to port 0 makes the kernel choose a port, which getsockname then reads back. The
  // socket is closed again so that the proxy can bind that port itself.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

// The proxy script running under node on a free loopback port; its output goes to a file.
class Proxy {
 public:
  // Returns once the proxy reports that it is listening, or after about five seconds without that
  // line. A failed start does not throw, so a test has to check started() before it uses the
  // object.
  explicit Proxy(const std::string& allow, const std::string& preload = "",
                 const std::string& max_connections = "")
      : port_(free_port()) {
    write_file(dir_.path() / "egress-proxy.js", egress_proxy_script());
    // execve does not search PATH, so the program is named by its full path.
    std::vector<std::string> argv = {"/usr/bin/node"};
    if (!preload.empty()) {
      write_file(dir_.path() / "preload.js", preload);
      // Node hands whatever follows the script name to the script, so --require has to come before
      // it. The preload then runs first and can replace functions before the proxy loads.
      argv.insert(argv.end(), {"--require", (dir_.path() / "preload.js").string()});
    }
    argv.push_back((dir_.path() / "egress-proxy.js").string());
    std::string log = (dir_.path() / "out.log").string();
    // This is the child's whole environment: execve passes just these entries, and nothing from
    // the test process is inherited.
    std::vector<std::string> env = {"ZINDO_EGRESS_PORT=" + std::to_string(port_),
                                    "ZINDO_EGRESS_ALLOW=" + allow};
    if (!max_connections.empty()) env.push_back("ZINDO_EGRESS_MAX_CONNECTIONS=" + max_connections);
    // These arrays point into the strings of argv and env, so neither vector may change from here
    // until the exec. The null entry at the end is how execve finds their length.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The descriptor itself closes at exec, while its copies on 1 and 2 do not carry the
    // close-on-exec flag and stay open for node's output.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The arguments are prepared before the fork, so the child has only dup2, execve and _exit
    // left to call, which are allowed even if the parent has other threads.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(fd);
    started_ = wait_output("zindo-egress listening");
  }
  // The process is killed and waited for before dir_ is destroyed, so node is gone when its folder
  // is removed.
  ~Proxy() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return started_; }
  int port() const { return port_; }
  std::string output() const { return read_file(dir_.path() / "out.log"); }
  // Rereads the log up to 500 times, 10 ms apart. The whole output since the start is searched, so
  // a line left by an earlier request matches too.
  bool wait_output(std::string_view needle) const {
    for (int i = 0; i < 500; ++i) {
      if (output().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Sends `request` and reads until the proxy closes the connection, `until` appears in
  // the answer, or five seconds pass.
  std::string exchange(const std::string& request, std::string_view until = {}) const {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(s);
      // A text of its own, so that a refused connection cannot be mistaken for an empty answer.
      return "connect failed";
    }
    ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!until.empty() && got.find(until) != std::string::npos) break;
      pollfd p{s, POLLIN, 0};
      // Waits in slices of 100 ms, so the deadline is looked at again even when nothing arrives.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      // Zero means the proxy closed the connection and a negative value an error; in both cases
      // what has arrived so far is returned.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(s);
    return got;
  }

 private:
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
  bool started_ = false;
};

// `extra` follows the blank line that ends the headers, so it is already payload for the tunnel
// although it travels with the request.
std::string connect_request(const std::string& target, const std::string& extra = "") {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n" + extra;
}

TEST(EgressProxy, RefusesWhatIsNotAnAllowedHttpsTunnel) {
  Proxy proxy(" *.Example.com, ,localhost,10.1.2.3,[::1]");
  ASSERT_TRUE(proxy.started()) << proxy.output();
  EXPECT_NE(proxy.output().find("zindo-egress listening, allow=.example.com localhost 10.1.2.3 "
                                "[::1]"),
            std::string::npos);

  std::string plain = proxy.exchange(
      "GET http://api.example.com/ HTTP/1.1\r\nHost: api.example.com\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 403")) << plain;
  EXPECT_NE(plain.find("text/plain"), std::string::npos);
  EXPECT_NE(plain.find("\nzindo secure mode: only HTTPS to allowlisted hosts is proxied\n"),
            std::string::npos)
      << plain;
  EXPECT_TRUE(proxy.wait_output("zindo-egress DENY plain-http http://api.example.com/"));

  // The first row has an allowed host but the wrong port. notexample.com ends in the same letters
  // as the rule but not at a label boundary, so it does not match. A target without a port counts
  // as malformed.
  const std::pair<std::string, std::string> denied[] = {
      {"api.example.com:80", "zindo-egress DENY port api.example.com:80"},
      {"example.org:443", "zindo-egress DENY host example.org"},
      {"notexample.com:443", "zindo-egress DENY host notexample.com"},
      {"api.example.com", "zindo-egress DENY malformed api.example.com"},
      {"localhost:443", "zindo-egress DENY private-address localhost"},
      {"10.1.2.3:443", "zindo-egress DENY private-address 10.1.2.3"},
      {"[::1]:443", "zindo-egress DENY host ::1"},  // the rule keeps its brackets
  };
  for (const auto& [target, logged] : denied) {
    SCOPED_TRACE(target);
    // The client gets the same bare 403 whatever the reason; only the proxy's log tells the cases
    // apart.
    EXPECT_EQ(proxy.exchange(connect_request(target)), "HTTP/1.1 403 Forbidden\r\n\r\n");
    EXPECT_TRUE(proxy.wait_output(logged)) << proxy.output();
  }
  // Still serving after all that.
  EXPECT_EQ(proxy.exchange(connect_request("example.org:443")), "HTTP/1.1 403 Forbidden\r\n\r\n");
}

// Points one allowed name at a public address and sends connections to that address to a
// loopback echo server, so the allowed path runs without an outside network.
constexpr const char* kFakeUpstream = R"JS(
const dns = require('dns');
const net = require('net');
const echo = net.createServer((s) => s.on('data', (d) => s.write('echo:' + d)));
echo.listen(0, '127.0.0.1');
const lookup = dns.lookup;
dns.lookup = (host, opts, cb) => {
  if (host.toLowerCase().replace(/\.$/, '') === 'api.example.com')
    return process.nextTick(cb, null, [{ address: '10.0.0.9', family: 4 }, { address: '93.184.216.34', family: 4 }]);
  return lookup(host, opts, cb);
};
const connect = net.connect;
net.connect = (o, ...rest) => {
  if (o && o.host === '93.184.216.34' && o.port === 443) o = { host: '127.0.0.1', port: echo.address().port };
  return connect(o, ...rest);
};
)JS";

TEST(EgressProxy, AFloodOfConnectionsIsCappedAndTheProxyKeepsServing) {
  // The cap is 4 and twelve connections follow, so at least 12 - 4 = 8 must be closed.
  Proxy proxy(".example.com", "", "4");
  ASSERT_TRUE(proxy.started()) << proxy.output();
  // Idle connections that never send a request, beyond the cap.
  std::vector<int> flood;
  for (int i = 0; i < 12; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(proxy.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    flood.push_back(s);
  }
  // Those over the cap are closed by the proxy at once.
  int closed = 0;
  std::vector<pollfd> open;
  for (int s : flood) open.push_back({s, POLLIN, 0});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (closed < 8 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(open.data(), open.size(), 100) <= 0) continue;
    for (auto& p : open) {
      // Any returned event counts, since a closed connection may be reported as readable, as a
      // hang-up or as an error; recv then tells which it was.
      if (p.fd < 0 || !p.revents) continue;
      char c;
      if (::recv(p.fd, &c, 1, 0) <= 0) ++closed;
      // Done whether or not the connection was closed, so each one is counted at most once.
      p.fd = -1;  // poll skips it from now on
    }
  }
  EXPECT_GE(closed, 8);
  // Once the flood ends the proxy answers again.
  for (int s : flood) ::close(s);
  std::string answer;
  // The proxy may still be counting the old connections just after they close, and would then drop
  // the new one without an answer. An empty answer is therefore tried again, up to 100 times.
  for (int i = 0; i < 100 && answer.empty(); ++i) {
    answer = proxy.exchange(connect_request("example.org:443"));
    if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(answer, "HTTP/1.1 403 Forbidden\r\n\r\n");
}

TEST(EgressProxy, TunnelsToTheFirstPublicAddress) {
  Proxy proxy(".example.com", kFakeUpstream);
  ASSERT_TRUE(proxy.started()) << proxy.output();
  // Bytes sent right after the request are forwarded once the tunnel stands.
  std::string got = proxy.exchange(connect_request("API.example.com.:443", "ping"), "echo:ping");
  EXPECT_EQ(got, "HTTP/1.1 200 Connection Established\r\n\r\necho:ping");
  // The log keeps the name as the client sent it, capital letters and final dot included, although
  // matching ignores both.
  EXPECT_TRUE(proxy.wait_output("zindo-egress ALLOW API.example.com."));
}

TEST(EgressProxy, PublicAddressTable) {
  TempDir dir;
  write_file(dir.path() / "egress-proxy.js", egress_proxy_script());
  const char* check = R"JS(
const { isPublic, matches } = require(process.argv[1]);
const cases = [
  ['8.8.8.8', 4, true], ['1.1.1.1', 4, true], ['0.1.2.3', 4, false], ['10.0.0.1', 4, false],
  ['127.0.0.1', 4, false], ['224.0.0.1', 4, false], ['255.255.255.255', 4, false],
  ['172.15.0.1', 4, true], ['172.16.0.1', 4, false], ['172.31.255.255', 4, false],
  ['172.32.0.1', 4, true], ['192.168.1.1', 4, false], ['192.0.2.1', 4, false],
  ['192.0.0.1', 4, false], ['192.1.0.1', 4, true], ['192.88.99.1', 4, false],
  ['169.254.169.254', 4, false], ['100.64.0.1', 4, false], ['100.127.255.255', 4, false],
  ['100.128.0.1', 4, true], ['198.18.0.1', 4, false], ['198.19.255.255', 4, false],
  ['198.20.0.1', 4, true], ['198.51.100.7', 4, false], ['203.0.113.9', 4, false],
  ['8.8.8.8', 6, false], ['2606:4700::1111', 4, false],
  ['2606:4700::1111', 6, true], ['2001:4860:4860::8888', 6, true], ['::1', 6, false],
  ['fe80::1', 6, false], ['fe80::1%eth0', 6, false], ['fc00::1', 6, false], ['::', 6, false],
  ['2001::1', 6, false], ['2001:1ff::1', 6, false], ['2001:200::1', 6, true],
  ['2001:db8::1', 6, false], ['2002::1', 6, false], ['3fff::1', 6, false],
  ['3fff:1000::1', 6, true], ['4000::1', 6, false],
  ['::ffff:8.8.8.8', 6, true], ['::ffff:10.0.0.1', 6, false], ['::ffff:7f00:1', 6, false],
  ['::ffff:808:808', 6, true],
];
let bad = cases.filter(([a, f, want]) => isPublic(a, f) !== want).map((c) => c.join(' '));
const m = [['a.example.com', '.example.com', true], ['example.com', '.example.com', true],
  ['badexample.com', '.example.com', false], ['EXAMPLE.com.', 'example.com', true],
  ['a.example.com', 'example.com', false]];
bad = bad.concat(m.filter(([h, r, want]) => matches(h, [r]) !== want).map((c) => c.join(' ')));
console.log(bad.length ? 'wrong: ' + bad.join('; ') : 'all right');
)JS";
  auto out =
      container::run("/usr/bin/node", {"-e", check, (dir.path() / "egress-proxy.js").string()});
  // On a mismatch the script prints the rows that came out wrong, so the failure message names
  // them.
  EXPECT_EQ(out.out, "all right\n");
}

}  // namespace
}  // namespace zindo::pty::image
