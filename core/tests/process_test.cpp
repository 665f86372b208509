#include "core/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace zindo::core::process {
namespace {

// The value of one "Name:\t..." line of /proc/<pid>/status as printed by the child itself.
std::string status_field(const std::string& status, const std::string& name) {
  size_t at = status.find("\n" + name + ":\t");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  return status.substr(at, status.find('\n', at) - at);
}

// Whether `pid` is gone, or a zombie waiting for its new parent, within 2 s.
bool ends_soon(pid_t pid) {
  auto gone = [&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    return line.find(") Z ") != std::string::npos;
  };
  for (int i = 0; i < 200 && !gone(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return gone();
}

TEST(Process, FeedsInputAndDrainsBothOutputsTogether) {
  // 1 MiB through stdin comes back on both outputs at once, far beyond any pipe's buffer.
  std::string input(1 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 4096) input[i] = '\n';
  Options options;
  options.stdin_bytes = input;
  auto run_result = run({"sh", "-c", "tee /dev/stderr"}, options);
  ASSERT_TRUE(run_result) << run_result.error().message;
  EXPECT_EQ(run_result->exit_code, 0);
  EXPECT_EQ(run_result->out, input);
  EXPECT_EQ(run_result->err, input);

  // A child that never reads its input neither blocks nor signals the caller.
  options.stdin_bytes = std::string(1 << 20, 'y');
  auto ignored = run({"true"}, options);
  ASSERT_TRUE(ignored);
  EXPECT_TRUE(ignored->success());

  // Without input bytes the child reads an empty standard input.
  auto empty = run({"cat"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->out, "");
}

TEST(Process, ChildGetsNoDescriptorsAndDefaultSignals) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 3);
  auto fd_seen = run({"test", "-e", "/proc/self/fd/" + std::to_string(leaked)});
  ::close(leaked);
  ASSERT_TRUE(fd_seen);
  EXPECT_EQ(fd_seen->exit_code, 1);

  // Dispositions and the mask of the caller do not reach the child.
  struct sigaction ignore {
  }, old_term{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &old_term);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  auto status = run({"cat", "/proc/self/status"});
  auto killed = run({"sh", "-c", "kill -TERM $$; echo survived"});
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  ASSERT_TRUE(status);
  // Signals 1 to 31; the ones above belong to the C library's threads.
  auto standard = [&](const std::string& name) {
    return std::stoull(status_field(status->out, name), nullptr, 16) & 0x7fffffffULL;
  };
  EXPECT_EQ(standard("SigBlk"), 0u);
  EXPECT_EQ(standard("SigIgn"), 0u);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGTERM);
  EXPECT_EQ(killed->exit_code, -1);
  EXPECT_EQ(killed->out, "");
}

TEST(Process, EnvironmentChangesAndStartFailures) {
  setenv("ZINDO_PROCESS_TEST_DROP", "1", 1);
  setenv("ZINDO_PROCESS_TEST_SET", "old", 1);
  Options options;
  options.unset_env = {"ZINDO_PROCESS_TEST_DROP"};
  options.set_env = {{"ZINDO_PROCESS_TEST_SET", "new"}, {"ZINDO_PROCESS_TEST_ADD", "a=b"}};
  auto env = run({"env"}, options);
  unsetenv("ZINDO_PROCESS_TEST_DROP");
  unsetenv("ZINDO_PROCESS_TEST_SET");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->out.find("ZINDO_PROCESS_TEST_DROP"), std::string::npos);
  EXPECT_NE(env->out.find("\nZINDO_PROCESS_TEST_SET=new\n"), std::string::npos);
  EXPECT_EQ(env->out.find("ZINDO_PROCESS_TEST_SET=old"), std::string::npos);
  EXPECT_NE(env->out.find("\nZINDO_PROCESS_TEST_ADD=a=b\n"), std::string::npos);

  for (auto argv : {std::vector<std::string>{"zindo-no-such-program"},
                    std::vector<std::string>{"/no/such/program"}}) {
    auto missing = run(argv);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  }
  EXPECT_FALSE(run({}));

  auto exit3 = run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(exit3);
  EXPECT_EQ(exit3->exit_code, 3);
  EXPECT_EQ(exit3->out, "out\n");
  EXPECT_EQ(exit3->err, "err\n");
}

TEST(Process, DeadlineEndsTheWholeGroup) {
  Options options;
  options.deadline = std::chrono::milliseconds(300);
  // The helper in the background keeps the output pipe open; the deadline ends both.
  auto run_result = run({"sh", "-c", "sleep 60 & echo $!; wait"}, options);
  ASSERT_TRUE(run_result);
  EXPECT_TRUE(run_result->timed_out);
  EXPECT_FALSE(run_result->success());
  pid_t helper = std::stoi(run_result->out);
  // The helper was killed with its group.
  EXPECT_TRUE(ends_soon(helper));

  // A child that ends in time is not marked.
  auto quick = run({"true"}, options);
  ASSERT_TRUE(quick);
  EXPECT_TRUE(quick->success());
}

TEST(Process, AHelperLeftHoldingThePipesIsEndedAfterTheChild) {
  // The child ends at once; its helper keeps both output pipes open and would hold the run for
  // a minute. Without any deadline the run still ends, with the child's own status and all
  // that was printed, and the helper is gone with the rest of the group.
  auto start = std::chrono::steady_clock::now();
  auto ran = run({"sh", "-c", "sleep 60 & echo $!; echo err >&2; exit 4"});
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(ran->exit_code, 4);
  EXPECT_FALSE(ran->timed_out);
  EXPECT_EQ(ran->err, "err\n");
  pid_t helper = std::stoi(ran->out);
  EXPECT_TRUE(ends_soon(helper));
}

TEST(Process, OutputPastItsCapEndsTheChild) {
  Options options;
  options.max_output = 1 << 20;
  // Endless output, from a helper that shares the pipe: the cap ends both, and what was
  // read is kept up to the cap.
  auto endless = run({"sh", "-c", "yes & yes; wait"}, options);
  ASSERT_TRUE(endless);
  EXPECT_TRUE(endless->overflowed);
  EXPECT_FALSE(endless->success());
  EXPECT_EQ(endless->out.size(), size_t{1} << 20);
  EXPECT_TRUE(endless->out.starts_with("y\ny\n"));

  // Output up to the cap is output as usual; standard error does not count.
  auto fits =
      run({"sh", "-c", "head -c 1048576 /dev/zero; head -c 2000000 /dev/zero >&2"}, options);
  ASSERT_TRUE(fits);
  EXPECT_TRUE(fits->success());
  EXPECT_FALSE(fits->overflowed);
  EXPECT_EQ(fits->out.size(), size_t{1} << 20);
}

TEST(Process, SpawnLeavesTheChildRunningInItsOwnGroup) {
  auto pid = spawn({"sleep", "60"});
  ASSERT_TRUE(pid) << pid.error().message;
  EXPECT_EQ(::getpgid(*pid), *pid);
  ::kill(*pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFSIGNALED(status));

  // Handed-on descriptors arrive under their numbers, even where a source holds a target's
  // number; nothing else does.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  int at_three = ::dup(pipe_fds[1]);
  Options pass;
  pass.pass_fds = {{pipe_fds[1], 4}, {at_three, 3}};
  auto writer = spawn({"sh", "-c", "echo three >&3; echo four >&4; test -e /proc/self/fd/5"}, pass);
  ::close(pipe_fds[1]);
  ::close(at_three);
  ASSERT_TRUE(writer) << writer.error().message;
  ASSERT_EQ(::waitpid(*writer, &status, 0), *writer);
  EXPECT_EQ(WEXITSTATUS(status), 1);  // no descriptor 5
  std::string got(64, '\0');
  got.resize(
      static_cast<size_t>(std::max<ssize_t>(0, ::read(pipe_fds[0], got.data(), got.size()))));
  ::close(pipe_fds[0]);
  EXPECT_EQ(got, "three\nfour\n");

  Options shared;
  shared.own_group = false;
  auto same = spawn({"sleep", "60"}, shared);
  ASSERT_TRUE(same);
  EXPECT_EQ(::getpgid(*same), ::getpgrp());
  ::kill(*same, SIGKILL);
  ::waitpid(*same, &status, 0);
}

}  // namespace
}  // namespace zindo::core::process
