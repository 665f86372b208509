// For tests and benchmarks that run the real program: child processes started with extra
// environment (ended by their own pid), and a private Xvfb display.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zindo::testing {

// Starts `argv` with this process's environment plus `extra_env` (whose entries replace
// variables of the same name, so that HOME really is the test's); standard output (and error
// when `quiet`) go to /dev/null, `fd3` becomes the child's descriptor 3. -1 on failure.
inline pid_t spawn_process(std::vector<std::string> argv, const std::vector<std::string>& extra_env,
                           int fd3 = -1, bool quiet = false) {
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& x : extra_env) replaced = replaced || name_of(x) == name_of(entry);
    if (!replaced) env.push_back(std::move(entry));
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> a, en;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) en.push_back(s.data());
  en.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), en.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Ends a child started above: SIGTERM, then SIGKILL after 5 s.
inline void stop_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Starts Xvfb on a display it picks itself; returns the display number ("" on failure). With
// `fbdir`, Xvfb keeps its screen in a file there (Xvfb_screen0, XWD), mapped as it draws, so a
// bench can read what the display shows without asking the X server.
inline std::string start_xvfb(pid_t& pid, const std::string& fbdir = {}) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", "3",  "-screen", "0",
                                   "1600x1000x24",  "-nolisten",  "tcp"};
  if (!fbdir.empty()) argv.insert(argv.end(), {"-fbdir", fbdir});
  pid = spawn_process(argv, {}, fds[1], true);
  ::close(fds[1]);
  std::string display;
  char ch;
  while (::read(fds[0], &ch, 1) == 1 && ch != '\n') display += ch;
  ::close(fds[0]);
  return display;
}

}  // namespace zindo::testing
