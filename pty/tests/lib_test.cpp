/*
 * Checks shell quoting, launch-line building and PATH widening as plain string functions, then
 * drives real shells on real pseudo-terminals through spawn_pty_child and spawn. A spawn gives
 * back a handle, used for input, resize, kill and the exit value, and a separate output receiver,
 * which Output gathers into text. Tests first wait for text or a process that proves the child is
 * up, then act, then wait for the exit value. That value can be taken just once per pane, so a
 * test calls wait_exit a single time. Environment changes last only as long as their EnvVar
 * objects.
 */
#include "pty/lib.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "core/tests/support/test_support.hpp"
#include "pty/tests/pane_support.hpp"

namespace zindo::pty {
namespace {

using namespace std::chrono_literals;
using testing::EnvVar;
using testing::Output;
using testing::wait_exit;
using zindo::testing::TempHome;

// The real ESC and BEL bytes that the launch line's printf produces. The launch line itself holds
// them as the text \033 and \007, so an echoed command line can't be mistaken for the marker.
const std::string kMarker = "\x1b]777;zindo;agent\x07";

// Uses EXPECT because ASSERT can't be used in a function that returns a value; a failed spawn is
// recorded and an empty Output comes back. A caller that needs the handle passes `handle`, which
// is filled only on success.
Output start(const Command& c, uint16_t rows = 24, uint16_t cols = 80,
             std::optional<std::string> eval = std::nullopt, PtyHandle* handle = nullptr) {
  auto s = spawn_pty_child(c, rows, cols, eval, std::nullopt);
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  if (!s) return {};
  if (handle) *handle = s->handle;
  return Output{std::move(s->output)};
}

TEST(ShellQuote, QuotesAllButPlainWords) {
  struct Case {
    std::string in, out;
  };
  // The equals sign or underscore is what forces quotes on the third word: launch_line leaves
  // --resume bare, so dashes alone don't. An empty string must become '' or the argument would
  // vanish. A single quote can't occur inside single quotes, so each one closes the string, adds
  // \' and reopens it: it's becomes 'it' then \' then 's'.
  for (const auto& c : std::vector<Case>{
           {"claude", "claude"},
           {"docs/notes.txt", "docs/notes.txt"},
           {"--model=opus-4_1", "'--model=opus-4_1'"},
           {"", "''"},
           {"it's", "'it'\\''s'"},
           {"two words", "'two words'"},
           {"~/x", "'~/x'"},
           {"$HOME", "'$HOME'"},
           {"`id`", "'`id`'"},
           {"a\nb", "'a\nb'"},
           {"caf\xc3\xa9", "'caf\xc3\xa9'"},
           {"''", "''\\'''\\'''"},
       })
    EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
}

TEST(LaunchLine, MarkerThenAgentWithOptionalSetup) {
  const std::string marker = "printf '\\033]777;zindo;agent\\007'; ";
  EXPECT_EQ(marker.size(), 35u);
  EXPECT_EQ(launch_line("claude", {"--resume", "it's"}, std::nullopt),
            marker + "claude --resume 'it'\\''s'");
  // A setup of nothing but whitespace counts as no setup, so neither the notice nor the braces
  // appear.
  EXPECT_EQ(launch_line("codex", {}, std::string(" \t\n ")), marker + "codex");
  // The setup is trimmed to "npm ci", used once quoted for the dim notice and once raw inside
  // braces. "$?" is expanded before the second printf runs, so it still holds the setup's status.
  // The agent follows a semicolon, not &&, so it starts whether or not the setup worked.
  EXPECT_EQ(launch_line("pi", {}, std::string("  npm ci \n")),
            "printf '\\033[2m\xc2\xb7 zindo: %s\\033[0m\\n' 'npm ci'; { npm ci\n} || printf "
            "'\\033[33m\xc2\xb7 zindo: setup exited %s, starting the agent anyway\\033[0m\\n' "
            "\"$?\"; " +
                marker + "pi");
}

TEST(AugmentedPath, NineFoldersThenTheDesktopPath) {
  // Five folders, the first continuing the home path before it. With .local, .cargo, .docker and
  // the Docker application folder they make nine, ahead of the inherited PATH.
  const std::string tail =
      "/.bun/bin:/opt/homebrew/bin:/usr/local/bin:/opt/homebrew/sbin:/usr/local/sbin:";
  {
    EnvVar home("HOME", "/home/ann"), path("PATH", "/usr/bin:/bin");
    EXPECT_EQ(augmented_path(), "/home/ann/.local/bin:/home/ann/.cargo/bin:/home/ann" + tail +
                                    "/home/ann/.docker/bin:/Applications/Docker.app/Contents/"
                                    "Resources/bin:/usr/bin:/bin");
  }
  {
    // Without HOME the home part is empty, which leaves paths such as /.local/bin. Without PATH
    // the result must end at the last folder: a trailing colon would add an empty entry, which
    // shells take as the current directory.
    EnvVar home("HOME", std::nullopt), path("PATH", std::nullopt);
    auto p = augmented_path();
    EXPECT_TRUE(p.starts_with("/.local/bin:/.cargo/bin:")) << p;
    EXPECT_TRUE(p.ends_with("/Applications/Docker.app/Contents/Resources/bin")) << p;
  }
  EnvVar path("PATH", "");
  EXPECT_TRUE(augmented_path().ends_with("Resources/bin"));
}

TEST(PtyChild, ExitValueIsZeroOnlyForCleanExitAndReportedOnce) {
  struct Case {
    std::string script;
    int32_t value;
  };
  // The value isn't the exit status itself: status 3 and death by SIGKILL both come out as 1.
  for (const auto& c : std::vector<Case>{{"exit 0", 0}, {"exit 3", 1}, {"kill -9 $$", 1}}) {
    PtyHandle h;
    auto out = start({"/bin/sh", {"-c", c.script}}, 24, 80, std::nullopt, &h);
    EXPECT_EQ(wait_exit(h), std::optional<int32_t>(c.value)) << c.script;
    // wait_exit has already taken the value, so later polls answer as if the pane were still
    // running.
    EXPECT_EQ(h.poll_exit(), std::nullopt) << c.script;
    EXPECT_EQ(h.poll_exit(), std::nullopt) << c.script;
  }
}

TEST(PtyChild, InputReachesTheProgramAndResizeIsSeen) {
  PtyHandle h;
  // Each read holds the script until the test sends a line. The second stty size therefore can't
  // run before the resize, and must print the new rows and columns.
  auto out = start({"/bin/sh", {"-c", "stty size; read a; echo got:$a; read b; stty size"}}, 24, 80,
                   std::nullopt, &h);
  ASSERT_TRUE(out.wait_for("24 80"));
  ASSERT_TRUE(h.send_input("hello\n"));
  // The terminal echoes the typed "hello" too; the "got:" prefix shows that the program itself
  // received it.
  ASSERT_TRUE(out.wait_for("got:hello"));
  ASSERT_TRUE(h.resize(30, 100));
  ASSERT_TRUE(h.send_input("\n"));
  EXPECT_TRUE(out.wait_for("30 100")) << out.text;
  EXPECT_EQ(wait_exit(h), 0);
}

TEST(PtyChild, EnvironmentSettingsApplyInOrderOverTheDesktops) {
  EnvVar inherited("ZINDO_TEST_INHERITED", "from-desktop");
  PtyHandle h;
  // ZINDO_TEST_A is set twice and the later value wins, while a variable that isn't named in the
  // command passes through from this process. PWD shows that the child started in the requested
  // folder.
  auto out = start({"/bin/sh",
                    {"-c", "echo \"[$ZINDO_TEST_INHERITED][$ZINDO_TEST_A][$PWD]\""},
                    std::filesystem::path("/usr"),
                    {{"ZINDO_TEST_A", "one"}, {"ZINDO_TEST_A", "two"}}},
                   24, 80, std::nullopt, &h);
  EXPECT_TRUE(out.wait_for("[from-desktop][two][/usr]")) << out.text;
}

TEST(PtyChild, StartFailuresAreErrors) {
  // A shell that can't be executed is reported by the spawn call itself, with the system's error
  // text, not as a pane that starts and then exits.
  auto missing = spawn_pty_child({"/nonexistent/shell", {}}, 24, 80, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "could not start /nonexistent/shell: No such file or directory");

  auto bad_cwd = spawn_pty_child({"/bin/sh", {}, std::filesystem::path("/nonexistent/dir")}, 24, 80,
                                 std::nullopt, std::nullopt);
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error().message, "could not enter /nonexistent/dir: No such file or directory");
}

// The supervisor is exec'd, not a fork left running: it is its own program and holds none of
// the spawning process's descriptors, not even those without close-on-exec.
TEST(PtyChild, TheSupervisorIsAProgramOfItsOwnWithOnlyItsDescriptors) {
  // It stays open until the pane has printed "up", so a copy leaked at spawn time would show up as
  // a seventh descriptor below.
  int inherited = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as some libraries leave them
  ASSERT_GE(inherited, 0);
  PtyHandle h;
  auto out = start({"/bin/sh", {"-c", "echo up; exec sleep 100"}}, 24, 80, std::nullopt, &h);
  ASSERT_TRUE(out.wait_for("up")) << out.text;
  ::close(inherited);
  std::ifstream stat("/proc/" + std::to_string(*h.pid()) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The line reads "pid (name) state parent ...", and the name may itself hold spaces or
  // parentheses, so parsing starts after the last one. From "42 (sleep) S 41 ..." it reads state S
  // and parent 41, which is the supervisor.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  char state;
  pid_t supervisor = 0;
  rest >> state >> supervisor;
  const std::filesystem::path proc = "/proc/" + std::to_string(supervisor);
  EXPECT_EQ(std::filesystem::read_symlink(proc / "exe").filename(), "zindo-pane-supervisor");
  std::string comm;
  std::ifstream(proc / "comm") >> comm;
  // The kernel would cut the file name to its first 15 bytes, "zindo-pane-supe", so this shorter
  // name must have been set by the program after it started.
  EXPECT_EQ(comm, "zindo-pane");
  // /dev/null as 0-2, the status pipe, the kill socket and its child-signal descriptor.
  std::vector<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator(proc / "fd"))
    fds.push_back(e.path().filename().string() + " -> " +
                  std::filesystem::read_symlink(e.path()).string());
  EXPECT_EQ(fds.size(), 6u) << ::testing::PrintToString(fds);
  h.kill();
  EXPECT_EQ(wait_exit(h), 1);
}

TEST(PtyChild, OutputQueuedAtExitIsAllDelivered) {
  // The consumer reads nothing until the exit value is out; all output must still be there.
  PtyHandle h;
  // The output has no newlines, which the terminal would expand to two bytes each, so exactly
  // 60000 bytes must arrive.
  auto s = spawn_pty_child({"/bin/sh", {"-c", "head -c 60000 /dev/zero | tr '\\0' a"}}, 24, 80,
                           std::nullopt, std::nullopt);
  ASSERT_TRUE(s);
  ASSERT_EQ(wait_exit(s->handle), 0);
  std::size_t total = 0;
  for (;;) {
    auto item = s->output.try_recv();  // everything is queued and the end is known already
    if (item.status != OutputReceiver::Status::Chunk) {
      EXPECT_EQ(item.status, OutputReceiver::Status::Closed);
      break;
    }
    // A chunk is never empty, so the end of output shows only as the Closed status.
    EXPECT_LE(item.chunk->size(), kChunkMax);
    EXPECT_GE(item.chunk->size(), 1u);
    total += item.chunk->size();
  }
  EXPECT_EQ(total, 60000u);
}

TEST(PtyChild, AWriteToAProgramThatStoppedReadingIsReleasedByKill) {
  // A raw-mode program that never reads: the terminal's buffer fills and the write waits.
  PtyHandle h;
  auto out = start({"/bin/sh", {"-c", "stty raw -echo; echo ready; exec sleep 1000"}}, 24, 80,
                   std::nullopt, &h);
  ASSERT_TRUE(out.wait_for("ready"));
  auto blocked =
      std::async(std::launch::async, [h] { return h.send_input(std::string(64000, 'x')); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);  // still waiting for room
  auto queued = std::async(std::launch::async, [h] { return h.send_input("more"); });
  EXPECT_EQ(queued.wait_for(50ms), std::future_status::timeout);  // behind the first
  h.kill();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(queued.wait_for(5s), std::future_status::ready);
  auto first = blocked.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "the pane was closed");
  EXPECT_FALSE(queued.get());
  // After a kill, new input fails at once instead of waiting for a terminal nobody reads.
  EXPECT_FALSE(h.send_input("after"));
  EXPECT_EQ(wait_exit(h), 1);
}

TEST(PtyChild, InputThatCannotWaitIsQueuedInOrder) {
  // A raw-mode program that reads nothing for a while, then echoes what it was sent.
  PtyHandle h;
  auto out = start({"/bin/sh", {"-c", "stty raw -echo; echo ready; sleep 1; exec cat"}}, 24, 80,
                   std::nullopt, &h);
  // Input sent before stty has run would be echoed and gathered into lines by the terminal, which
  // would spoil the exact comparison below.
  ASSERT_TRUE(out.wait_for("ready"));
  std::string big(64000, 'x');
  // A distinct last byte makes "yk" appear only where the big input ends and the small one begins,
  // so waiting for it waits for both.
  big.back() = 'y';
  auto first = h.send_input_nowait(big);  // more than the terminal holds: part waits
  ASSERT_TRUE(first);
  // The call succeeds with false when some of the input had to be queued, and with true when all
  // of it was written at once. An error is a separate case, as after the kill below.
  EXPECT_FALSE(*first);
  auto second = h.send_input_nowait("k");  // small, but behind the waiting part
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // Waits for the queue to be written, which can finish only once cat starts reading after its
  // one-second sleep.
  ASSERT_TRUE(h.flush_input());
  ASSERT_TRUE(out.wait_for("yk"));
  const std::size_t echoed = out.text.find('x');
  ASSERT_NE(echoed, std::string::npos);
  EXPECT_EQ(out.text.substr(echoed), big + "k") << "input was reordered or lost";
  // With nothing waiting, a small input is written at once.
  auto now = h.send_input_nowait("z");
  ASSERT_TRUE(now);
  EXPECT_TRUE(*now);
  EXPECT_TRUE(out.wait_for("ykz"));
  h.kill();
  EXPECT_FALSE(h.send_input_nowait("after"));
  EXPECT_EQ(wait_exit(h), 1);
}

TEST(PtyChild, KillAfterTheExitSignalsNoReusedProcessNumber) {
  // Needs root: the next process number is steered through ns_last_pid.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to choose a process number";
  PtyHandle h;
  auto out = start({"/bin/sh", {"-c", "exit 0"}}, 24, 80, std::nullopt, &h);
  ASSERT_EQ(wait_exit(h), 0);
  ASSERT_TRUE(h.pid());
  auto old = static_cast<pid_t>(*h.pid());
  // The needle never appears, so this returns when the channel closes or the time is up; `closed`
  // tells which.
  out.wait_for("never", 5s);  // the channel closes once the pane is all gone
  ASSERT_TRUE(out.closed);

  // A session leader that takes over the pane shell's number, as a reused pid would.
  pid_t victim = -1;
  // Another process may take the wanted number between the write and the spawn, so this tries up
  // to 50 times. A victim with the wrong number is killed and reaped before the next try.
  for (int attempt = 0; attempt < 50 && victim != old; ++attempt) {
    if (victim > 0) {
      ::kill(victim, SIGKILL);
      ::waitpid(victim, nullptr, 0);
    }
    // The kernel hands out the number after the last one used: to get 500 again, 499 is written.
    std::ofstream("/proc/sys/kernel/ns_last_pid") << (old - 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // As leader of its own session and process group, the victim would be hit by a signal sent to
    // the old number either as a process or as a group.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("1000"), nullptr};
    if (::posix_spawn(&victim, argv[0], nullptr, &attr, argv, environ) != 0) victim = -1;
    posix_spawnattr_destroy(&attr);
  }
  if (victim != old) {
    if (victim > 0) ::kill(victim, SIGKILL), ::waitpid(victim, nullptr, 0);
    GTEST_SKIP() << "could not get process number " << old << " again";
  }
  h.kill();
  int st = 0;
  // With WNOHANG, 0 means that the child exists and hasn't ended.
  EXPECT_EQ(::waitpid(victim, &st, WNOHANG), 0) << "the unrelated process was killed";
  ::kill(victim, SIGKILL);
  ::waitpid(victim, &st, 0);
}

// Must be a real handler, though empty: the default action of SIGUSR1 would end the test process,
// and an ignored signal wouldn't interrupt a read.
void on_usr1(int) {}

TEST(PtyChild, InterruptedReadsAreRetried) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = on_usr1;  // no SA_RESTART: blocked reads fail with EINTR
  ::sigaction(SIGUSR1, &sa, &old);

  // The child stays silent for half a second while the signal rounds take about 200 ms, so the
  // signals land on a reader that is still waiting.
  auto s = spawn_pty_child({"/bin/sh", {"-c", "sleep 0.5; echo after-signals"}}, 24, 80,
                           std::nullopt, std::nullopt);
  ASSERT_TRUE(s);
  Output out{std::move(s->output)};
  // Interrupt every thread of this process but the test's own while the reader waits.
  pid_t self = ::getpid(), me = static_cast<pid_t>(::syscall(SYS_gettid));
  for (int round = 0; round < 20; ++round) {
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      pid_t tid = std::stoi(t.path().filename().string());
      // tgkill aims at one thread; a plain kill would let the kernel choose which thread handles
      // the signal.
      if (tid != me) ::syscall(SYS_tgkill, self, tid, SIGUSR1);
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(out.wait_for("after-signals")) << out.text;
  EXPECT_EQ(wait_exit(s->handle), 0);
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(PtyChild, KillOfASecurePaneRemovesItsContainer) {
  zindo::testing::TempDir dir;
  auto log = dir.path() / "docker.log";
  auto docker = dir.path() / "docker";
  zindo::testing::write_file(docker, "#!/bin/sh\necho \"$@\" >> " + log.string() + "\n");
  std::filesystem::permissions(docker, std::filesystem::perms::owner_all);
  auto s = spawn_pty_child({"/bin/sh", {"-c", "sleep 1000"}}, 24, 80, std::nullopt,
                           ContainerCleanup{docker.string(), "zindo-pane-1"});
  ASSERT_TRUE(s);
  s->handle.kill();
  EXPECT_EQ(wait_exit(s->handle), 1);
  // The cleanup command may still be running when the exit value is out, so the log is awaited
  // separately.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!std::filesystem::exists(log) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // The shell creates the log before echo writes to it, so the file can exist while still empty.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(zindo::testing::read_file(log), "rm -f zindo-pane-1\n");
}

// A fixed SHELL keeps these tests independent of the user's own. A test that sets it again
// restores this value first, since its local objects end before the fixture's members.
class Pane : public ::testing::Test {
 protected:
  TempHome home;
  EnvVar shell{"SHELL", "/bin/bash"};
};

TEST_F(Pane, PrintsTheMarkerBeforeTheAgentAndHidesTheLaunchLine) {
  EnvVar term("TERM", std::nullopt);
  auto s = spawn("sh", {"-c", "echo \"agent-ran [${ZINDO_LAUNCH-unset}][$TERM][$ZINDO_EXTRA]\""},
                 24, 80, home.path(), {{"ZINDO_EXTRA", "x y"}}, std::nullopt);
  ASSERT_TRUE(s) << s.error().message;
  Output out{std::move(s->output)};
  ASSERT_TRUE(out.wait_for("agent-ran [unset][xterm-256color][x y]")) << out.text;
  auto marker = out.text.find(kMarker);
  ASSERT_NE(marker, std::string::npos) << out.text;
  // find gives the first "agent-ran" in the output. Had the terminal echoed the launch line, the
  // agent's arguments would have shown that text before the marker and this would fail.
  EXPECT_LT(marker, out.text.find("agent-ran"));
  // The agent has ended by itself and left the pane's shell at its prompt, so this line goes to
  // the shell.
  ASSERT_TRUE(s->handle.send_input("exit 0\n"));
  EXPECT_EQ(wait_exit(s->handle), 0);
}

TEST_F(Pane, InheritsTermAndRunsAFailingSetupBeforeTheAgent) {
  EnvVar term("TERM", "vt100");
  auto s = spawn("sh", {"-c", "echo \"agent-ran [$TERM]\""}, 24, 80, home.path(), {},
                 std::string("false"));
  ASSERT_TRUE(s) << s.error().message;
  Output out{std::move(s->output)};
  ASSERT_TRUE(out.wait_for("agent-ran [vt100]")) << out.text;
  EXPECT_NE(out.text.find("setup exited 1, starting the agent anyway"), std::string::npos)
      << out.text;
  s->handle.kill();
}

// Without SHELL the pane runs the user's shell from the password database.
TEST_F(Pane, MissingShellStartsTheLoginShell) {
  EnvVar no_shell("SHELL", std::nullopt);
  // The sum is worked out only when the agent runs, so an echoed command line can't match
  // "agent-ran-42".
  auto s =
      spawn("sh", {"-c", "echo \"agent-ran-$((6*7))\""}, 24, 80, home.path(), {}, std::nullopt);
  ASSERT_TRUE(s) << s.error().message;
  Output out{std::move(s->output)};
  EXPECT_TRUE(out.wait_for("agent-ran-42")) << out.text;
  s->handle.kill();
}

TEST_F(Pane, KillEndsForegroundAndBackgroundJobsThatIgnoreHangup) {
  // Each sleep is a job of the interactive shell in its own process group; both ignore
  // SIGHUP, so only a direct signal ends them.
  const std::vector<std::string> fg{"sleep", testing::unique_sleep(1)},
      bg{"sleep", testing::unique_sleep(2)};
  // Made before the spawn, so that an ASSERT that leaves the test early still cleans up both
  // sleeps.
  testing::ReapOnExit reap({fg, bg});
  // An ignored signal stays ignored across exec, so the sleep inherits the trap. The setup runs in
  // braces, not a subshell, so the pane's shell ignores SIGHUP from then on as well.
  auto s = spawn("sh", {"-c", "trap '' HUP; exec sleep " + fg[1]}, 24, 80, home.path(), {},
                 std::string("trap '' HUP; (sleep " + bg[1] + " &)"));
  ASSERT_TRUE(s) << s.error().message;
  Output out{std::move(s->output)};
  // Both jobs must be seen running before the kill, or the checks that they are gone would pass
  // without proving anything.
  ASSERT_TRUE(testing::wait_process(fg, true, 10s));
  ASSERT_TRUE(testing::wait_process(bg, true, 10s));
  s->handle.kill();
  s->handle.kill();  // harmless again
  EXPECT_TRUE(testing::wait_process(fg, false, 5s));
  EXPECT_TRUE(testing::wait_process(bg, false, 5s));
  EXPECT_EQ(wait_exit(s->handle), 1);
  s->handle.kill();  // and after the exit
}

TEST_F(Pane, KillEndsAPlainForegroundSleep) {
  const std::vector<std::string> argv{"sleep", testing::unique_sleep(3)};
  testing::ReapOnExit reap({argv});
  auto s = spawn("sleep", {argv[1]}, 24, 80, home.path(), {}, std::nullopt);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(testing::wait_process(argv, true, 10s));
  s->handle.kill();
  EXPECT_TRUE(testing::wait_process(argv, false, 5s));
  EXPECT_EQ(wait_exit(s->handle), 1);
}

TEST_F(Pane, KillEndsWhateverLeftTheSessionAndClosesTheTerminal) {
  // Kinds of children that leave the pane's session or process group; the first keeps the
  // terminal open as its standard descriptors.
  std::vector<std::vector<std::string>> kinds;
  for (int i = 0; i < 6; ++i) kinds.push_back({"sleep", testing::unique_sleep(10 + i)});
  testing::ReapOnExit reap(kinds);
  // In order: a new session still on the terminal; one that forks first; one whose shell ignores
  // HUP and TERM; one under nohup; one orphaned by two nested background subshells; and one that
  // stays in the session but moves to its own process group. Signalling only the shell's group or
  // session would miss some of them.
  std::string setup = "setsid sleep " + kinds[0][1] +
                      " & "
                      "setsid -f sleep " +
                      kinds[1][1] +
                      " >/dev/null 2>&1 </dev/null; "
                      "(setsid sh -c 'trap \"\" HUP TERM; sleep " +
                      kinds[2][1] +
                      "' &) ; "
                      "nohup setsid sleep " +
                      kinds[3][1] +
                      " >/dev/null 2>&1 & "
                      "(cd / && (setsid sleep " +
                      kinds[4][1] +
                      " </dev/null >/dev/null 2>&1 &) &) ; "
                      "perl -e 'setpgrp(0,0); exec @ARGV' sleep " +
                      kinds[5][1] + " &";
  auto s = spawn("sh", {"-c", "echo agent-up; exec sleep 1000"}, 24, 80, home.path(), {}, setup);
  ASSERT_TRUE(s) << s.error().message;
  Output out{std::move(s->output)};
  ASSERT_TRUE(out.wait_for("agent-up")) << out.text;
  for (const auto& k : kinds) ASSERT_TRUE(testing::wait_process(k, true, 10s)) << k[1];
  s->handle.kill();
  for (const auto& k : kinds) EXPECT_TRUE(testing::wait_process(k, false, 5s)) << k[1];
  // Nothing holds the terminal any more: the reader ends and the channel closes.
  out.wait_for("never", 5s);
  EXPECT_TRUE(out.closed);
  EXPECT_EQ(wait_exit(s->handle), 1);
}

TEST_F(Pane, SetupCommandsOfAnyShapeParse) {
  // Each shape breaks if the closing brace simply follows on the same line: "true &;" is a syntax
  // error, and a comment would swallow the brace. launch_line puts a newline before it, which ends
  // both cleanly.
  for (const std::string setup : {"true &", "echo one # a comment", "x=1; if true; then :; fi"}) {
    auto s = spawn("sh", {"-c", "echo agent-ran"}, 24, 80, home.path(), {}, setup);
    ASSERT_TRUE(s) << s.error().message;
    Output out{std::move(s->output)};
    EXPECT_TRUE(out.wait_for("agent-ran")) << setup << "\n" << out.text;
    EXPECT_EQ(out.text.find("syntax error"), std::string::npos) << out.text;
    s->handle.kill();
  }
}

TEST_F(Pane, TheAgentSeesTheWidenedPathAfterTheLoginProfile) {
  // Debian's /etc/profile sets PATH for login shells; a profile of the user's own does too.
  zindo::testing::write_file(home.path() / ".profile", "PATH=/usr/bin:/bin\n");
  auto s = spawn("sh", {"-c", "echo \"path=[$PATH]\""}, 24, 400, home.path(), {}, std::nullopt);
  ASSERT_TRUE(s) << s.error().message;
  Output out{std::move(s->output)};
  // The terminal turns the newline into \r\n, so this match means that the whole path line has
  // arrived.
  ASSERT_TRUE(out.wait_for("]\r\n")) << out.text;
  std::string h = home.path().string();
  EXPECT_NE(out.text.find("path=[" + h + "/.local/bin:" + h + "/.cargo/bin:" + h + "/.bun/bin:"),
            std::string::npos)
      << out.text;
  s->handle.kill();
}

}  // namespace
}  // namespace zindo::pty
