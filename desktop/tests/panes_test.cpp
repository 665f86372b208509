// Agent panes end to end through the command test driver: real login shells (bash) on real
// pseudo-terminals, stand-in agent programs on the login PATH, a temporary HOME and data
// folder, and the workspace database the driver opens; hook-driven status with the driver's
// background work started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "core/db.hpp"
#include "core/util.hpp"
#include "desktop/graph_engine.hpp"
#include "desktop/hooks.hpp"
#include "desktop/tests/driver_client.hpp"
#include "pty/sandbox.hpp"
#include "pty/tests/docker_support.hpp"
#include "pty/tests/pane_support.hpp"

namespace zindo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = core::OrderedJson;
using testing::DesktopDriver;

// Stand-in agents: each prints something recognisable and then behaves as the test needs.
constexpr const char* kAgents[][2] = {
    // A working spinner, then silence.
    {"claude", "printf '\\342\\240\\213 Working on it\\n'; exec sleep 60"},
    // Fails at once; with the argument "flood", prints 6.9 MB of numbered lines once a line
    // is typed, then notes that it is done.
    {"codex",
     "if [ \"$1\" = flood ]; then read -r go; seq 1 1000000; touch \"$HOME/flood-done\"; exec "
     "sleep 60; fi; "
     "echo 'giving up'; exit 3"},
    // Shows its terminal size and environment, then echoes input.
    {"pi",
     "echo \"size $(stty size)\"; env | grep -E '^(ZINDO_|KESTOMAR_|FOO_BAR|LD_PRELOAD|zindo_)' "
     "| sort; echo env-done; exec cat"},
    // Says it is ready; once a line is typed, numbered lines: a quick 200 000 bytes, then a
    // slow trickle.
    {"opencode",
     "echo flood-ready; read -r go; seq 1 40000; i=40001; while :; do echo $i; i=$((i+1)); "
     "sleep 0.005; done"},
    // Raw echo, for the keystroke round trip.
    {"grok", "stty raw -echo; exec cat"},
};

class Panes : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = home_.path() / "agents";
    fs::create_directories(bin_);
    for (const auto& [name, body] : kAgents) {
      zindo::testing::write_file(bin_ / name, std::string("#!/bin/bash\n") + body + "\n");
      ::chmod((bin_ / name).c_str(), 0755);
    }
    // Debian's /etc/profile resets PATH in login shells; the profile puts the agents back.
    zindo::testing::write_file(home_.path() / ".bash_profile",
                               "export PATH=\"" + bin_.string() + ":$PATH\"\nPS1='$ '\n");
    repo_ = home_.path() / "repo";
    fs::create_directories(repo_);
    ASSERT_EQ(std::system(("git -C " + repo_.string() + " init -q").c_str()), 0);
  }

  void TearDown() override {
    // On failure, what the driver said and logged helps more than the assertion alone.
    if (HasFailure() && driver_) {
      for (const auto& l : driver_->lines()) {
        std::string text = l.dump();
        std::cerr << text.substr(0, 300) << "\n";
      }
      std::cerr << driver_->log_text().substr(0, 6000) << "\n";
    }
  }

  DesktopDriver& driver() {
    if (!driver_)
      driver_ = std::make_unique<DesktopDriver>(data_.path(), std::nullopt, background_);
    return *driver_;
  }

  std::string workspace() {
    auto a = driver().call("create_workspace", {{"name", "w"}, {"repoPath", repo_.string()}});
    EXPECT_TRUE(a.contains("ok")) << a.dump();
    return a["ok"]["id"].get<std::string>();
  }

  Json spawn(const std::string& ws, const std::string& cmd, Json extra = Json::object()) {
    Json args = {{"workspaceId", ws}, {"cmd", cmd}, {"args", Json::array()},
                 {"cwd", nullptr},    {"rows", 24}, {"cols", 80}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return driver().call("spawn_pane", args);
  }

  // Everything channel `id` has received so far, in order.
  std::string channel_bytes(int id, std::size_t* messages = nullptr) {
    std::string out;
    std::size_t n = 0;
    for (const auto& l : driver().lines())
      if (l.contains("channel") && l["channel"] == id) {
        out += core::base64_decode(l["b64"].get<std::string>()).value_or("");
        ++n;
      }
    if (messages) *messages = n;
    return out;
  }
  std::vector<std::string> channel_messages(int id) {
    std::vector<std::string> out;
    for (const auto& l : driver().lines())
      if (l.contains("channel") && l["channel"] == id)
        out.push_back(core::base64_decode(l["b64"].get<std::string>()).value_or(""));
    return out;
  }
  bool wait_channel(int id, const std::function<bool(const std::string&)>& ok,
                    std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (ok(channel_bytes(id))) return true;
      driver().wait_for([](const Json&) { return false; }, 20ms);
    }
    return false;
  }
  Json subscribe(const std::string& pane, int channel, bool replay) {
    return driver().call("subscribe_pane_output",
                         {{"paneId", pane},
                          {"channel", "__CHANNEL__:" + std::to_string(channel)},
                          {"replay", replay}});
  }
  // The index of the first line `pred` accepts, or -1.
  long line_index(const std::function<bool(const Json&)>& pred) {
    auto lines = driver().lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (pred(lines[i])) return static_cast<long>(i);
    return -1;
  }
  static std::function<bool(const Json&)> status_is(const std::string& pane, const char* s) {
    return [pane, s](const Json& j) {
      return j.contains("event") && j["event"] == "agent://status/" + pane &&
             j["payload"]["status"] == s;
    };
  }
  core::db::Pool db() {
    auto pool = core::db::Pool::open(data_.path() / "zindo.db");
    EXPECT_TRUE(pool);
    return *pool;
  }
  std::string session_outcome(const std::string& pane) {
    auto conn = db().get();
    auto st = (*conn)->prepare("SELECT outcome FROM agent_sessions WHERE pane_id = ?1");
    st->bind(1, pane);
    return st->step().value_or(false) ? st->text(0) : std::string("<none>");
  }
  bool wait_outcome(const std::string& pane, const std::string& want) {
    for (int i = 0; i < 200; ++i) {
      if (session_outcome(pane) == want) return true;
      driver().wait_for([](const Json&) { return false; }, 20ms);
    }
    return false;
  }

  zindo::testing::TempHome home_;
  zindo::testing::TempDir data_;
  pty::testing::EnvVar shell_{"SHELL", "/bin/bash"};
  pty::testing::EnvVar sandbox_{"ZINDO_SANDBOX", std::nullopt};
  fs::path bin_, repo_;
  bool background_ = false;  // the driver starts the program's background work
  std::unique_ptr<DesktopDriver> driver_;
};

TEST_F(Panes, RefusesOtherCommandsAndRaisesTheTerminalSize) {
  auto ws = workspace();
  auto refused = spawn(ws, "Claude");
  EXPECT_EQ(refused["err"],
            "command 'Claude' is not allowed; permitted commands: claude, opencode, codex, pi, "
            "grok");

  auto a = spawn(ws, "pi",
                 {{"rows", 0},
                  {"cols", 0},
                  {"paneId", "p-size"},
                  {"agentName", "Pi"},
                  {"env", {{"PATH", "/evil"}, {"zindo_pane_id", "x"}, {"FOO_BAR", "kept"}}}});
  ASSERT_TRUE(a.contains("ok")) << a.dump();
  EXPECT_EQ(a["ok"], Json::parse(R"({"id":"p-size","workspace_id":")" + ws +
                                 R"(","kind":"pi","status":"idle","rows":0,"cols":0})"));
  ASSERT_TRUE(subscribe("p-size", 1, true).contains("ok"));
  ASSERT_TRUE(wait_channel(1, [](const std::string& s) { return s.find("env-done") != s.npos; }));
  const std::string out = channel_bytes(1);
  EXPECT_NE(out.find("size 4 20"), std::string::npos) << out;
  EXPECT_NE(out.find("FOO_BAR=kept"), std::string::npos);
  EXPECT_EQ(out.find("zindo_pane_id"), std::string::npos);
  for (const char* v : {"ZINDO_PANE_ID=p-size", "KESTOMAR_PANE_ID=p-size",
                        "ZINDO_WORKSPACE_ID=", "KESTOMAR_WORKSPACE_ID=", "ZINDO_AGENT_NAME=Pi",
                        "KESTOMAR_AGENT_NAME=Pi", "ZINDO_PERSON_ID=", "KESTOMAR_PERSON_ID=",
                        "ZINDO_REPO_ID=path:", "KESTOMAR_REPO_NAME=repo"})
    EXPECT_NE(out.find(v), std::string::npos) << v << "\n" << out;
  const std::string log = driver().log_text();
  EXPECT_NE(log.find("spawn_pane: blocked env key 'PATH'"), std::string::npos) << log;
  EXPECT_NE(log.find("spawn_pane: blocked env key 'zindo_pane_id'"), std::string::npos);

  // A live id is refused, and so is one whose container name would be the same.
  EXPECT_EQ(spawn(ws, "pi", {{"paneId", "p-size"}})["err"], "pane 'p-size' is already running");
  EXPECT_NE(spawn(ws, "pi", {{"paneId", "p-size!"}})["err"].get<std::string>().find("too close"),
            std::string::npos);

  // Input reaches the agent; resizes are floored; closing ends the session as "closed".
  std::string hello = "hello pane\n";
  ASSERT_TRUE(
      driver()
          .call("send_input", {{"paneId", "p-size"},
                               {"data", Json(std::vector<int>(hello.begin(), hello.end()))}})
          .contains("ok"));
  EXPECT_TRUE(wait_channel(
      1, [](const std::string& s) { return s.find("hello pane\r\nhello pane") != s.npos; }));
  EXPECT_EQ(driver().call("resize_pty", {{"paneId", "p-size"}, {"rows", 0}, {"cols", 0}})["ok"],
            nullptr);
  auto list = driver().call("list_panes")["ok"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["rows"], 4);
  EXPECT_EQ(list[0]["cols"], 20);
  EXPECT_EQ(driver().call("close_pane", {{"paneId", "p-size"}})["ok"], nullptr);
  EXPECT_EQ(session_outcome("p-size"), "closed");
  EXPECT_EQ(driver().call("close_pane", {{"paneId", "p-size"}})["ok"], nullptr);
  EXPECT_EQ(driver().call("send_input", {{"paneId", "p-size"}, {"data", Json::array()}})["err"],
            "pane not found");
  ASSERT_TRUE(driver().wait_event("pty://exit/p-size"));
  EXPECT_EQ(session_outcome("p-size"), "closed");
}

TEST_F(Panes, WorkingTurnsIdleAfterThreeSecondsAndAFailedExitIsReported) {
  auto ws = workspace();
  ASSERT_TRUE(spawn(ws, "claude", {{"paneId", "busy"}}).contains("ok"));
  auto working = driver().wait_for(status_is("busy", "working"), 20s);
  ASSERT_TRUE(working);
  const auto seen_working = std::chrono::steady_clock::now();
  auto idle = driver().wait_for(status_is("busy", "idle"), 10s);
  ASSERT_TRUE(idle);
  const auto after = std::chrono::steady_clock::now() - seen_working;
  EXPECT_GE(after, 2900ms);
  EXPECT_LE(after, 3700ms);

  ASSERT_TRUE(spawn(ws, "codex", {{"paneId", "fails"}}).contains("ok"));
  // The agent has ended; its login shell follows with the same code.
  ASSERT_TRUE(subscribe("fails", 1, true).contains("ok"));
  ASSERT_TRUE(wait_channel(1, [](const std::string& s) { return s.find("giving up") != s.npos; }));
  const std::string bye = "exit 3\n";
  driver().call("send_input",
                {{"paneId", "fails"}, {"data", Json(std::vector<int>(bye.begin(), bye.end()))}});
  auto exit = driver().wait_event("pty://exit/fails", 20s);
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["payload"], Json::parse(R"({"pane_id":"fails","exit_code":1})"));
  const long failed = line_index(status_is("fails", "failed"));
  const long exited = line_index(
      [](const Json& j) { return j.contains("event") && j["event"] == "pty://exit/fails"; });
  ASSERT_GE(failed, 0);
  EXPECT_LT(failed, exited);
  EXPECT_TRUE(wait_outcome("fails", "exited"));
  const Json listed = driver().call("list_panes");
  for (const auto& p : listed["ok"]) EXPECT_NE(p["id"], "fails");
}

TEST_F(Panes, ReplayHoldsTheNewestBytesOnceWhileOutputGoesOn) {
  auto ws = workspace();
  ASSERT_TRUE(spawn(ws, "opencode", {{"paneId", "flood"}}).contains("ok"));
  // Channel 1 takes what came before it too (the agent may be ready already) and the burst
  // starts once it listens, so that it sees all of it. The line is typed once the agent
  // runs: what is typed before that is not the agent's.
  ASSERT_TRUE(subscribe("flood", 1, true).contains("ok"));
  ASSERT_TRUE(
      wait_channel(1, [](const std::string& s) { return s.find("flood-ready") != s.npos; }));
  ASSERT_TRUE(driver()
                  .call("send_input", {{"paneId", "flood"}, {"data", {'g', 'o', '\r'}}})
                  .contains("ok"));
  ASSERT_TRUE(wait_channel(1, [](const std::string& s) { return s.size() > 200000; }));
  ASSERT_TRUE(subscribe("flood", 2, true).contains("ok"));
  ASSERT_TRUE(wait_channel(2, [](const std::string&) { return true; }));
  // Some live batches after the replay.
  std::size_t messages = 0;
  for (int i = 0; i < 500 && messages < 5; ++i) {
    channel_bytes(2, &messages);
    driver().wait_for([](const Json&) { return false; }, 10ms);
  }
  ASSERT_GE(messages, 5u);
  EXPECT_EQ(channel_messages(2).front().size(), 131072u);
  // Channel 2 holds one stretch of channel 1's stream: nothing skipped, nothing twice.
  driver().call("unsubscribe_pane_output", {{"paneId", "flood"}, {"channelId", 2}});
  const std::string second = channel_bytes(2);
  const std::string first = channel_bytes(1);
  EXPECT_NE(first.find(second), std::string::npos);
}

// A page that stops taking output holds the agent back instead of losing what it would
// have shown: once it reads again, every line arrives once and in order.
TEST_F(Panes, ASlowPageHoldsTheAgentBackAndMissesNothing) {
  auto ws = workspace();
  driver().send(R"({"hold_channels":true})");
  ASSERT_TRUE(spawn(ws, "codex", {{"paneId", "slow"}, {"args", {"flood"}}}).contains("ok"));
  ASSERT_TRUE(subscribe("slow", 1, false).contains("ok"));
  ASSERT_TRUE(
      driver().call("send_input", {{"paneId", "slow"}, {"data", {'g', 'o', '\r'}}}).contains("ok"));
  // Far more than the terminal and the reader's queue can hold: the agent is still writing.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(fs::exists(home_.path() / "flood-done"));
  driver().send(R"({"hold_channels":false})");
  std::string want;
  for (int i = 1; i <= 1000000; ++i) want += std::to_string(i) + "\r\n";
  ASSERT_TRUE(wait_channel(
      1, [&](const std::string& s) { return s.size() >= want.size(); }, 60s))
      << channel_bytes(1).size();
  const std::string got = channel_bytes(1);
  const auto start = got.find("1\r\n2\r\n3\r\n");
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(got.substr(start, want.size()), want);
  EXPECT_TRUE(fs::exists(home_.path() / "flood-done"));
}

TEST_F(Panes, ScrollbackIsSavedOnlyWhenItGrewAndPrunedAfterFourteenDays) {
  auto ws = workspace();
  ASSERT_TRUE(spawn(ws, "claude", {{"paneId", "saved"}}).contains("ok"));
  ASSERT_TRUE(driver().wait_for(status_is("saved", "working"), 20s));
  // The status event comes before its batch reaches the ring: save until the batch is there.
  std::string bytes;
  for (int i = 0; i < 500 && bytes.find("Working on it") == std::string::npos; ++i) {
    ASSERT_TRUE(driver().call("persist_pane_buffers").contains("ok"));
    bytes.clear();
    const Json saved = driver().call("get_persisted_pane_buffer", {{"paneId", "saved"}});
    for (const auto& b : saved["ok"]) bytes += static_cast<char>(b.get<int>());
  }
  EXPECT_NE(bytes.find("Working on it"), std::string::npos);

  const auto now = core::now_epoch_seconds();
  {
    auto conn = db().get();
    ASSERT_TRUE(
        (*conn)->exec("UPDATE pane_buffers SET updated_at = 5 WHERE pane_id = 'saved'; "
                      "INSERT INTO pane_buffers VALUES ('old', 'w', x'01', " +
                      std::to_string(now - 1209601) + "), ('young', 'w', x'02', " +
                      std::to_string(now - 1209590) + ")"));
  }
  ASSERT_TRUE(driver().call("persist_pane_buffers").contains("ok"));
  auto conn = db().get();
  // No new output: the pane's row is not written again, so its old time made it go.
  auto rows = (*conn)->prepare("SELECT pane_id FROM pane_buffers ORDER BY pane_id");
  std::vector<std::string> left;
  while (rows->step().value_or(false)) left.push_back(rows->text(0));
  EXPECT_EQ(left, std::vector<std::string>{"young"});
  EXPECT_EQ(driver().call("close_pane", {{"paneId", "young"}})["ok"], nullptr);
  EXPECT_EQ(driver().call("get_persisted_pane_buffer", {{"paneId", "young"}})["ok"], Json::array());
}

TEST_F(Panes, AGraphThatNeverAnswersDelaysALaunchByAtMostItsLimit) {
  // The local engine's port, held by a loopback listener that accepts connections and never
  // says a word; the engine tests take the same machine-wide lock for that port.
  int lock = ::open("/tmp/zindo-graph-engine-port.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_TRUE(lock >= 0 && ::flock(lock, LOCK_EX) == 0);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(15432);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  const fs::path url_file = home_.path() / ".zindo" / "graph" / "runtime-url";
  fs::create_directories(url_file.parent_path());
  zindo::testing::write_file(url_file, graph::runtime_url(std::string(64, 'b')));
  ::chmod(url_file.c_str(), 0600);

  auto ws = workspace();
  auto timed = [&](bool graph, const std::string& id) {
    auto start = std::chrono::steady_clock::now();
    auto a = spawn(ws, "grok", {{"paneId", id}, {"graphEnabled", graph}});
    EXPECT_TRUE(a.contains("ok")) << a.dump();
    return std::chrono::steady_clock::now() - start;
  };
  auto plain = timed(false, "g0");
  auto with_graph = timed(true, "g1");
  // The lookup was waited for, and only for its limit: a graph that never answers would
  // otherwise hold the launch until the driver's time-out. The margin is for a loaded machine.
  EXPECT_GE(with_graph, 390ms);
  EXPECT_LE(with_graph - plain, 2000ms);
  driver().call("close_pane", {{"paneId", "g0"}});
  driver().call("close_pane", {{"paneId", "g1"}});
  ::close(fd);  // the stalled connection ends, so the waiting query does too
  ::close(lock);
}

// The stand-in docker is found relative to the build folder, where the compiler ran.
std::unique_ptr<pty::testing::FakeDocker> make_fake_docker() {
  const fs::path here = fs::current_path();
  fs::current_path(fs::path(ZINDO_DESKTOP_DRIVER).parent_path().parent_path());
  auto docker = std::make_unique<pty::testing::FakeDocker>();
  fs::current_path(here);
  return docker;
}

TEST_F(Panes, ASecurePaneRunsInTheStandInContainerAndIsReaped) {
  auto fake = make_fake_docker();
  const auto& docker = *fake;
  // The pane container of the stand-in ends at once; this one lingers a moment.
  const fs::path slow = docker.dir() / "slow" / "docker";
  zindo::testing::write_file(
      slow, "#!/bin/sh\n\"" + docker.program().string() +
                "\" \"$@\"\nrc=$?\nif [ \"$1\" = run ]; then case \" $* \" in *\" -d \"*) ;; "
                "*) sleep 1 ;; esac; fi\nexit $rc\n");
  ::chmod(slow.c_str(), 0755);
  pty::testing::EnvVar path("PATH", slow.parent_path().string() + ":" + std::getenv("PATH"));
  auto ws = workspace();
  auto a = spawn(ws, "claude", {{"paneId", "sealed"}, {"secure", true}});
  ASSERT_TRUE(a.contains("ok")) << a.dump();
  ASSERT_TRUE(subscribe("sealed", 1, true).contains("ok"));
  EXPECT_TRUE(
      wait_channel(1, [](const std::string& s) { return s.find("fake pane run") != s.npos; }));
  ASSERT_TRUE(driver().wait_event("pty://exit/sealed", 30s));
  EXPECT_TRUE(driver().call("list_panes")["ok"].empty());
  EXPECT_TRUE(wait_outcome("sealed", "exited"));
}

// Status detection reads the pane's screen at the terminal's current size: a line drawn at
// row 30, column 100 is whole only on the resized 40x120 screen.
TEST_F(Panes, StatusIsReadOnTheScreenAtTheTerminalsSize) {
  auto ws = workspace();
  ASSERT_TRUE(spawn(ws, "pi", {{"paneId", "p-screen"}, {"rows", 24}, {"cols", 80}}).contains("ok"));
  ASSERT_TRUE(subscribe("p-screen", 1, true).contains("ok"));
  ASSERT_TRUE(wait_channel(1, [](const std::string& s) { return s.find("env-done") != s.npos; }));
  ASSERT_EQ(
      driver().call("resize_pty", {{"paneId", "p-screen"}, {"rows", 40}, {"cols", 120}})["ok"],
      nullptr);
  // The agent (cat) draws pi's working line in place.
  std::vector<int> draw;
  for (unsigned char c : std::string("\x1b[30;100H\u2819 Working...\n")) draw.push_back(c);
  ASSERT_TRUE(
      driver().call("send_input", {{"paneId", "p-screen"}, {"data", Json(draw)}}).contains("ok"));
  EXPECT_TRUE(driver().wait_for(status_is("p-screen", "working"), 20s));
  driver().call("close_pane", {{"paneId", "p-screen"}});
  ASSERT_TRUE(driver().wait_event("pty://exit/p-screen", 20s));
}

// A launch waits for the database and git on the blocking pool, never on the threads that
// answer commands and carry the panes' output: with four launches (as many as those threads)
// held inside git, other commands are still answered.
TEST_F(Panes, LaunchesHeldInGitLeaveOtherCommandsAnswered) {
  const fs::path gate = home_.path() / "git-gate";
  const fs::path slow = home_.path() / "slow-git";
  fs::create_directories(gate);
  fs::create_directories(slow);
  // git as the launches see it: each run marks itself waiting until the gate opens.
  zindo::testing::write_file(
      slow / "git", "#!/bin/sh\ntouch \"" + gate.string() + "/waiting.$$\"\nwhile [ ! -e \"" +
                        gate.string() +
                        "/open\" ]; do sleep 0.02; done\nexec /usr/bin/git \"$@\"\n");
  ::chmod((slow / "git").c_str(), 0755);
  zindo::testing::write_file(gate / "open", "");
  const char* path = std::getenv("PATH");
  pty::testing::EnvVar slow_path{"PATH", slow.string() + ":" + (path ? path : "")};

  std::vector<std::string> spaces;
  for (int i = 0; i < 4; ++i) {
    auto a = driver().call("create_workspace",
                           {{"name", "w" + std::to_string(i)}, {"repoPath", repo_.string()}});
    ASSERT_TRUE(a.contains("ok")) << a.dump();
    spaces.push_back(a["ok"]["id"].get<std::string>());
  }
  auto waiting = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(gate))
      n += e.path().filename().string().starts_with("waiting.");
    return n;
  };
  fs::remove(gate / "open");
  for (const auto& e : fs::directory_iterator(gate)) fs::remove(e.path());
  std::vector<long> launches;
  for (const auto& ws : spaces)
    launches.push_back(driver().request("spawn_pane", {{"workspaceId", ws},
                                                       {"cmd", "claude"},
                                                       {"args", Json::array()},
                                                       {"cwd", nullptr},
                                                       {"rows", 24},
                                                       {"cols", 80}}));
  for (int i = 0; i < 500 && waiting() < 4; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(waiting(), 4);

  auto listed = driver().answer(driver().request("list_panes"), 10s);
  zindo::testing::write_file(gate / "open", "");
  EXPECT_EQ(listed.value("ok", Json()), Json::array())
      << listed.dump() << ": answered while the launches wait in git";
  for (long id : launches) {
    auto a = driver().answer(id);
    EXPECT_TRUE(a.contains("ok")) << a.dump();
  }
  EXPECT_EQ(driver().call("list_panes")["ok"].size(), 4u);
}

// The network tools (pasta) serving the sandboxes of the panes below process `top`: each
// names its sandbox's process, which lies below `top`, as its last argument.
std::vector<pid_t> network_tools_below(pid_t top) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (pid <= 0 || !std::getline(stat, line)) continue;
    auto paren = line.rfind(')');
    if (paren != std::string::npos && paren + 4 < line.size())
      parent[pid] = std::atoi(line.c_str() + paren + 4);
  }
  auto below = [&](pid_t pid) {
    for (int depth = 0; depth < 64; ++depth) {
      auto up = parent.find(pid);
      if (up == parent.end() || up->second <= 1) return false;
      if (up->second == top) return true;
      pid = up->second;
    }
    return false;
  };
  std::vector<pid_t> out;
  for (const auto& [pid, ppid] : parent) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    if (args.empty() || fs::path(args.c_str()).filename() != "pasta") continue;
    args.pop_back();
    if (below(std::atoi(args.substr(args.rfind('\0') + 1).c_str()))) out.push_back(pid);
  }
  return out;
}

// Whether every process of `pids` ends within `limit`; each is held by a pidfd from the
// start, so that a number used again meanwhile cannot pass for a survivor.
bool all_end_within(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  std::vector<pollfd> fds;
  for (pid_t pid : pids) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) fds.push_back({fd, POLLIN, 0});
  }
  bool ended = true;
  for (auto until = std::chrono::steady_clock::now() + limit; ended && !fds.empty();) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    ended = left.count() > 0 && ::poll(&fds.back(), 1, static_cast<int>(left.count())) == 1;
    if (ended) {
      ::close(fds.back().fd);
      fds.pop_back();
    }
  }
  for (auto& p : fds) ::close(p.fd);
  return ended;
}

// A sandboxed pane's network tool (pasta) lives as long as the pane and the program,
// whichever ends first: closing the pane ends it, and so does the program's crash.
TEST_F(Panes, ASandboxedPanesNetworkEndsWithThePaneOrWithTheProgram) {
  if (!pty::sandbox::confined_command(home_.path().string(), repo_, "claude", "/bin/bash"))
    GTEST_SKIP() << "no sandbox can run here";
  pty::testing::EnvVar sandbox("ZINDO_SANDBOX", "1");
  auto ws = workspace();
  // Starts a sandboxed pane and answers the network tools below the program then.
  auto start = [&](const std::string& pane, int channel) {
    EXPECT_TRUE(spawn(ws, "claude", {{"paneId", pane}}).contains("ok"));
    EXPECT_TRUE(subscribe(pane, channel, true).contains("ok"));
    EXPECT_TRUE(wait_channel(channel, [](const std::string& s) {
      return s.find("Working on it") != s.npos;
    })) << channel_bytes(channel);
    return network_tools_below(driver().pid());
  };

  auto first = start("closed", 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(driver().call("close_pane", {{"paneId", "closed"}})["ok"], nullptr);
  EXPECT_TRUE(all_end_within(first, 5s));

  auto second = start("crashed", 2);
  ASSERT_EQ(second.size(), 1u);
  ASSERT_EQ(::kill(driver().pid(), SIGKILL), 0);
  EXPECT_TRUE(all_end_within(second, 5s));
}

const fs::path kRoot = fs::path(__FILE__).parent_path().parent_path().parent_path();

// Plays a recording of the terminal output of a real agent (the records of the status
// replay test) at its recorded times, from ZT_FROM ms on, and runs the hook command ZT_HOOK
// 10 ms after the first record at or past ZT_RACE ms, as the agent's late hook would.
constexpr const char* kPlayer = R"(#!/usr/bin/python3
import os, struct, subprocess, sys, time
rec = open(os.environ["ZT_REC"], "rb").read()
start, race = int(os.environ["ZT_FROM"]), int(os.environ["ZT_RACE"])
out, t0, at, fired = sys.stdout.buffer, time.monotonic(), 0, False
while at + 8 <= len(rec):
    ms, n = struct.unpack_from("<II", rec, at)
    data, at = rec[at + 8:at + 8 + n], at + 8 + n
    if ms > start:
        wait = (ms - start) / 1000 - (time.monotonic() - t0)
        if wait > 0:
            time.sleep(wait)
    out.write(data)
    out.flush()
    if not fired and ms >= race:
        fired = True
        time.sleep(0.01)
        subprocess.run(["sh", "-c", os.environ["ZT_HOOK"]],
                       input=b'{"message":"Claude needs your permission to use Bash"}')
time.sleep(1)
)";

// Hook-driven status, with the program's background work started in the driver: the hooks
// installed in the temporary HOME, the real hook commands run from stand-in agents, and the
// hooks log watcher reading what they append.
class HookStatus : public Panes {
 protected:
  void SetUp() override {
    Panes::SetUp();
    background_ = true;
  }

  void agent(const std::string& name, const std::string& text) {
    zindo::testing::write_file(bin_ / name, text);
    ::chmod((bin_ / name).c_str(), 0755);
  }

  std::string spawn_at_recorded_size(const std::string& cmd, const Json& env) {
    auto a = spawn(workspace(), cmd, {{"rows", 40}, {"cols", 120}, {"env", env}});
    EXPECT_TRUE(a.contains("ok")) << a.dump();
    return a.contains("ok") ? a["ok"]["id"].get<std::string>() : std::string();
  }

  // The pane's statuses as announced, and the index of each announcement among all lines.
  std::vector<std::pair<std::string, std::size_t>> statuses(const std::string& pane) {
    std::vector<std::pair<std::string, std::size_t>> out;
    auto lines = driver().lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].contains("event") && lines[i]["event"] == "agent://status/" + pane)
        out.emplace_back(lines[i]["payload"]["status"].get<std::string>(), i);
    return out;
  }

  long hook_line(const std::string& event) {
    auto lines = driver().lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].contains("event") && lines[i]["event"] == "hook://event" &&
          lines[i]["payload"]["event"] == event)
        return static_cast<long>(i);
    return -1;
  }

  // The managed command the agent's settings hold for `event`.
  std::string installed_command(const fs::path& settings, const std::string& event) {
    auto root = core::Json::parse(zindo::testing::read_file(settings));
    for (const auto& g : root["hooks"][event])
      if (hooks::group_has_marker(g, hooks::kManagedMarker, hooks::kLegacyManagedMarker))
        return g["hooks"][0]["command"];
    return {};
  }
};

// A recorded Claude Code permission cycle: the dialog, the person's approval at 25.9 s, the
// tool run until 27.4 s. Claude Code writes its Notification line about 6 s after the dialog
// appears, here 10 ms after the screen shows the work again: the pane keeps "working".
TEST_F(HookStatus, ALateNotificationDoesNotTurnAWorkingPaneToWaiting) {
  const fs::path rec = kRoot / "core/tests/data/status/claude.rec";
  ASSERT_TRUE(fs::exists(rec)) << rec;
  agent("claude", kPlayer);
  auto installed = driver().call("install_agent_hook", {{"agent", "claude"}});
  ASSERT_TRUE(installed.contains("ok")) << installed.dump();
  ASSERT_TRUE(fs::exists(home_.path() / ".zindo" / "hooks.jsonl")) << "the watcher's log";
  const std::string hook =
      installed_command(home_.path() / ".claude" / "settings.json", "Notification");
  ASSERT_FALSE(hook.empty());

  const std::string pane = spawn_at_recorded_size(
      "claude",
      {{"ZT_REC", rec.string()}, {"ZT_FROM", "17000"}, {"ZT_RACE", "25944"}, {"ZT_HOOK", hook}});
  ASSERT_FALSE(pane.empty());
  // The replay ends in the idle screen, some 12 s on.
  ASSERT_TRUE(driver().wait_for(
      [&](const Json& j) {
        return j.contains("event") && j["event"] == "hook://event" &&
               j["payload"]["event"] == "Notification";
      },
      30s));
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !ended && std::chrono::steady_clock::now() < until;) {
    driver().wait_for([](const Json&) { return false; }, 50ms);
    auto seen = statuses(pane);
    ended = !seen.empty() && seen.back().first == "idle" &&
            seen.back().second > static_cast<std::size_t>(hook_line("Notification"));
  }
  ASSERT_TRUE(ended) << "the turn's end was announced";
  const long notified = hook_line("Notification");
  ASSERT_GE(notified, 0) << "the watcher forwarded the hook line";

  // awaiting_input (the dialog), working (approved), then idle when the turn ends: the late
  // line came in the middle of the work and changed nothing.
  auto seen = statuses(pane);
  std::vector<std::string> names;
  for (const auto& [s, i] : seen) names.push_back(s);
  auto dialog = std::find(names.begin(), names.end(), "awaiting_input");
  ASSERT_NE(dialog, names.end());
  const std::vector<std::string> after(dialog, names.end());
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 3),
            (std::vector<std::string>{"awaiting_input", "working", "idle"}));
  const std::size_t working_at = seen[dialog - names.begin() + 1].second;
  const std::size_t idle_at = seen[dialog - names.begin() + 2].second;
  EXPECT_GT(static_cast<std::size_t>(notified), working_at);
  EXPECT_LT(static_cast<std::size_t>(notified), idle_at) << "the race happened during the work";
  driver().call("close_pane", {{"paneId", pane}});
}

// Codex has no Notification event: the start-up refresh replaces an older install by the
// events Codex fires, and its PermissionRequest hook asks the person.
TEST_F(HookStatus, CodexPermissionRequestFromTheRefreshedHooksAsksThePerson) {
  const fs::path codex = home_.path() / ".codex" / "hooks.json";
  core::Json old = core::Json::object();
  for (std::string_view event : hooks::kEvents)
    old["hooks"][std::string(event)] = core::Json::array({core::Json{
        {"hooks", core::Json::array({core::Json{{"command", hooks::hook_command("codex", event)},
                                                {"type", "command"}}})}}});
  zindo::testing::write_file(codex, old.dump());

  // The refresh runs before the driver reads its first request.
  ASSERT_TRUE(driver().call("agent_hook_status", {{"agent", "codex"}}).contains("ok"));
  auto root = core::Json::parse(zindo::testing::read_file(codex));
  EXPECT_FALSE(root["hooks"].contains("Notification"));
  const std::string hook = installed_command(codex, "PermissionRequest");
  ASSERT_FALSE(hook.empty());

  // A stand-in that shows nothing the screen reader knows, then asks for permission.
  agent("codex", "#!/bin/bash\necho starting\nsh -c \"$ZT_HOOK\" </dev/null\nexec cat\n");
  const std::string pane = spawn_at_recorded_size("codex", {{"ZT_HOOK", hook}});
  ASSERT_FALSE(pane.empty());
  EXPECT_TRUE(driver().wait_for(
      [&](const Json& j) {
        return j.contains("event") && j["event"] == "agent://status/" + pane &&
               j["payload"]["status"] == "awaiting_input";
      },
      20s));
  EXPECT_TRUE(driver().wait_for(
      [](const Json& j) {
        return j.contains("event") && j["event"] == "hook://event" &&
               j["payload"]["event"] == "PermissionRequest" && j["payload"]["agent"] == "codex";
      },
      5s));
  EXPECT_EQ(statuses(pane).back().first, "awaiting_input");
  driver().call("close_pane", {{"paneId", pane}});
}

}  // namespace
}  // namespace zindo::desktop
