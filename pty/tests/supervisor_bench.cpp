// Memory of a pane's supervisor: the proportional set size (shared pages split among their
// users) of the supervisor of a live pane, beside a plain `sleep` started in the same
// iteration as the reference of what a minimal process costs.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "pty/lib.hpp"

extern char** environ;

namespace {

long pss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  while (in >> key) {
    if (key == "Pss:") {
      long kb = -1;
      in >> kb;
      return kb;
    }
  }
  return -1;
}

pid_t parent_of(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(st, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  char state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

void BM_SupervisorPssBesideSleep(benchmark::State& state) {
  double supervisor_total = 0, sleep_total = 0;
  for (auto _ : state) {
    auto pane =
        zindo::pty::spawn_pty_child({"/bin/sleep", {"60"}}, 24, 80, std::nullopt, std::nullopt);
    if (!pane) return state.SkipWithError(pane.error().message.c_str());
    pid_t reference = -1;
    char arg0[] = "sleep", arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    if (::posix_spawn(&reference, "/bin/sleep", nullptr, nullptr, argv, environ) != 0)
      return state.SkipWithError("sleep did not start");
    // Both settled: the supervisor waits in poll, sleep in nanosleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pid_t supervisor = parent_of(static_cast<pid_t>(*pane->handle.pid()));
    long sup = pss_kb(supervisor), ref = pss_kb(reference);
    pane->handle.kill();
    ::kill(reference, SIGKILL);
    ::waitpid(reference, nullptr, 0);
    while (!pane->handle.poll_exit()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (sup < 0 || ref < 0) return state.SkipWithError("no smaps_rollup");
    supervisor_total += static_cast<double>(sup);
    sleep_total += static_cast<double>(ref);
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["supervisor_PSS_KiB"] = supervisor_total / n;
  state.counters["sleep_PSS_KiB"] = sleep_total / n;
}
BENCHMARK(BM_SupervisorPssBesideSleep)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
