// Start-up of the real zindo-desktop under Xvfb: time from launch to the first frame painted
// after the embedded page loaded, and the memory of the program and its web processes once
// idle.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/tests/support/test_support.hpp"
#include "frontend/tests/display_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Proportional set size in kilobytes (shared pages split among their users) of `pid` and of
// every descendant: the memory the program and its web processes cost the system.
long tree_pss_kb(pid_t pid) {
  long total = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t p = std::stoi(name);
    // Walk up the parents to see whether `pid` is an ancestor.
    bool ours = false;
    for (pid_t q = p; q > 1;) {
      if (q == pid) {
        ours = true;
        break;
      }
      std::ifstream st("/proc/" + std::to_string(q) + "/stat");
      std::string line;
      std::getline(st, line);
      auto close = line.rfind(')');
      if (close == std::string::npos) break;
      std::istringstream rest(line.substr(close + 2));
      char state;
      rest >> state >> q;
    }
    if (!ours) continue;
    std::ifstream status(e.path() / "smaps_rollup");
    std::string key;
    while (status >> key) {
      if (key == "Pss:") {
        long kb = 0;
        status >> kb;
        total += kb;
        break;
      }
    }
  }
  return total;
}

void BM_StartupToFirstFrame(benchmark::State& state) {
  pid_t xvfb = -1;
  std::string display = zindo::testing::start_xvfb(xvfb);
  if (display.empty()) return state.SkipWithError("Xvfb did not start");

  long rss = 0;
  for (auto _ : state) {
    zindo::testing::TempDir tmp;
    fs::path log = tmp.path() / "data" / "desktop.log";
    auto t0 = std::chrono::steady_clock::now();
    pid_t app = zindo::testing::spawn_process(
        {ZINDO_DESKTOP_BIN},
        {"DISPLAY=:" + display, "HOME=" + tmp.path().string(),
         "ZINDO_DATA_DIR=" + (tmp.path() / "data").string(),
         "XDG_DATA_HOME=" + (tmp.path() / "share").string(),
         "XDG_CACHE_HOME=" + (tmp.path() / "cache").string(), "ZINDO_LOG=zindo_shell=debug"},
        -1, true);
    bool painted = false;
    while (!painted && std::chrono::steady_clock::now() - t0 < 30s) {
      std::ifstream in(log);
      std::stringstream ss;
      ss << in.rdbuf();
      painted = ss.str().find("first frame painted") != std::string::npos;
      if (!painted) std::this_thread::sleep_for(5ms);
    }
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    std::this_thread::sleep_for(3s);
    rss = tree_pss_kb(app);
    zindo::testing::stop_process(app);
    if (!painted) state.SkipWithError("no first frame within 30 s");
  }
  state.counters["idle_pss_MiB"] = static_cast<double>(rss) / 1024.0;
  zindo::testing::stop_process(xvfb);
}
BENCHMARK(BM_StartupToFirstFrame)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
