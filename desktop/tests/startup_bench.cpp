// Start-up of the real zindo-desktop under Xvfb: time from launch to the first frame painted
// after the embedded page loaded, beside a bare WebKitGTK window showing the same page, and
// the memory of the program and its web processes once idle.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/tests/support/test_support.hpp"
#include "desktop/config/app_config.hpp"
#include "desktop/config/assets.hpp"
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Starts `argv` in a fresh temporary home and waits until `marker` (a file under that home)
// says the first frame was painted; milliseconds from launch, or a negative value after 30 s.
struct Launch {
  double ms = -1;
  pid_t pid = -1;
};
Launch launch_to_first_frame(const std::vector<std::string>& argv, const fs::path& home,
                             const fs::path& marker, const std::string& display) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = zindo::testing::spawn_process(
      argv,
      {"DISPLAY=:" + display, "HOME=" + home.string(), "ZINDO_DATA_DIR=" + (home / "data").string(),
       "XDG_DATA_HOME=" + (home / "share").string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
       "ZINDO_LOG=zindo_shell=debug"},
      -1, true);
  while (std::chrono::steady_clock::now() - t0 < 30s) {
    std::ifstream in(marker);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find("first frame painted") != std::string::npos)
      return {
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(),
          pid};
    std::this_thread::sleep_for(5ms);
  }
  return {-1, pid};
}

// zindo-desktop beside the bare reference window showing the same embedded page at the same
// size, the two launched in turn (alternating which goes first) in every iteration.
void BM_StartupToFirstFrame(benchmark::State& state) {
  pid_t xvfb = -1;
  std::string display = zindo::testing::start_xvfb(xvfb);
  if (display.empty()) return state.SkipWithError("Xvfb did not start");
  const auto config = zindo::desktop::config::app_config();
  const auto& w = config.windows.front();
  const std::vector<std::string> bare_argv = {
      ZINDO_BARE_WINDOW_BIN, std::string(zindo::desktop::config::kAppOrigin) + "/" + w.url,
      std::to_string(static_cast<int>(w.width)), std::to_string(static_cast<int>(w.height)), ""};

  long pss = 0;
  std::vector<double> zindo_ms, bare_ms;
  bool failed = false;
  int round = 0;
  for (auto _ : state) {
    const bool last = ++round == static_cast<int>(state.max_iterations);
    for (int side = 0; side < 2; ++side) {
      const bool zindo = (side == 0) == (round % 2 == 1);
      zindo::testing::TempDir tmp;
      if (zindo) {
        auto l = launch_to_first_frame({ZINDO_DESKTOP_BIN}, tmp.path(),
                                       tmp.path() / "data" / "desktop.log", display);
        if (l.ms >= 0 && last) {
          std::this_thread::sleep_for(3s);
          pss = tree_pss_kb(l.pid);
        }
        zindo::testing::stop_process(l.pid);
        failed = failed || l.ms < 0;
        zindo_ms.push_back(l.ms);
        state.SetIterationTime(l.ms / 1000.0);
      } else {
        auto argv = bare_argv;
        argv.back() = (tmp.path() / "painted").string();
        auto l = launch_to_first_frame(argv, tmp.path(), argv.back(), display);
        zindo::testing::stop_process(l.pid);
        failed = failed || l.ms < 0;
        bare_ms.push_back(l.ms);
      }
    }
  }
  zindo::testing::stop_process(xvfb);
  if (failed) return state.SkipWithError("no first frame within 30 s");
  // Medians: on a shared machine a single slow launch would otherwise decide the figure.
  const double zindo = median(zindo_ms), bare = median(bare_ms);
  state.counters["zindo_median_ms"] = zindo;
  state.counters["bare_window_median_ms"] = bare;
  state.counters["ratio"] = zindo / bare;
  state.counters["idle_pss_MiB"] = static_cast<double>(pss) / 1024.0;
}
BENCHMARK(BM_StartupToFirstFrame)->UseManualTime()->Iterations(12)->Unit(benchmark::kMillisecond);

}  // namespace
