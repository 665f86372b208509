// The pane output path against a bare reader of the same terminal in the same run, the
// keystroke echo round trip, and resident memory with a stalled subscriber and with many
// panes flooding at once.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "desktop/events.hpp"
#include "desktop/pty_bridge.hpp"

namespace zindo::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFloodLine = "the quick brown fox jumps over the lazy dog 0123456789";

// A shell whose pages take channel data at once (or never, when stalled), counting bytes.
class BenchShell final : public shell::Shell {
 public:
  explicit BenchShell(bool stalled = false) : stalled_(stalled) {}
  bool emit(std::string_view event, std::string) override {
    if (event.starts_with(kExitEventPrefix)) {
      std::lock_guard lock(mu_);
      ++exits_;
      cv_.notify_all();
    }
    return true;
  }
  bool send_channel(const shell::Channel& ch, std::span<const std::uint8_t> data) override {
    if (stalled_) return backlog_.reserve(ch, data.size());  // never released
    std::lock_guard lock(mu_);
    bytes_ += data.size();
    cv_.notify_all();
    return true;
  }
  void show_dialog(shell::Dialog, std::function<void(bool)>) override {}

  void wait_exits(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return exits_ >= n; });
  }
  void wait_bytes(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return bytes_ >= n; });
  }
  std::size_t bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  bool stalled_;
  shell::ChannelBacklog backlog_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t bytes_ = 0;
  int exits_ = 0;
};

pty::Spawned start(const std::string& script) {
  pty::Command cmd{"/bin/sh", {"-c", script}, std::nullopt, {}};
  auto s = pty::spawn_pty_child(cmd, 24, 80, std::nullopt, std::nullopt);
  if (!s) std::abort();
  return std::move(*s);
}

std::string flood(std::size_t mb) {
  return "yes '" + std::string(kFloodLine) + "' | head -c " + std::to_string(mb << 20);
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double rss_mib() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Adds one live pane with its loop, subscribed to `channel`.
void add_pane(App& app, const std::string& id, pty::Spawned s, shell::Channel channel) {
  PaneEntry entry;
  entry.workspace_id = "bench";
  entry.kind = "claude";
  entry.pty = s.handle;
  entry.output->value.subscribers.push_back(channel);
  pty_bridge::Pane pane{id,           "claude",     std::move(s.output), s.handle,
                        entry.status, entry.output, std::nullopt};
  app.state->panes->write_blocking()->emplace(id, std::move(entry));
  pty_bridge::spawn_output_loop(app, std::move(pane));
}

void report_rate(benchmark::State& state, std::size_t bytes, double cpu) {
  const double mb = static_cast<double>(bytes) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["cpu_ms_per_MB"] = cpu * 1000 / mb;
}

// The reference: the pane's own reader thread and channel, drained by a plain loop.
void BM_BareReader(benchmark::State& state) {
  const std::size_t mb = static_cast<std::size_t>(state.range(0));
  std::size_t total = 0;
  double cpu = 0;
  for (auto _ : state) {
    auto s = start(flood(mb));
    const double c0 = cpu_seconds();
    while (auto chunk = s.output.recv()) total += (*chunk)->size();
    cpu += cpu_seconds() - c0;
  }
  report_rate(state, total, cpu);
}
BENCHMARK(BM_BareReader)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reader, batching, detector (Claude Code's, the most work per batch), ring and one
// subscriber.
void BM_OutputLoop(benchmark::State& state) {
  const std::size_t mb = static_cast<std::size_t>(state.range(0));
  Runtime runtime;
  BenchShell shell;
  App app{shell, runtime, std::make_shared<AppState>()};
  double cpu = 0;
  int runs = 0;
  for (auto _ : state) {
    const double c0 = cpu_seconds();
    add_pane(app, "p" + std::to_string(runs), start(flood(mb)), {"main", 1});
    shell.wait_exits(++runs);
    cpu += cpu_seconds() - c0;
  }
  report_rate(state, shell.bytes(), cpu);
}
BENCHMARK(BM_OutputLoop)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One typed byte through the terminal and back to a subscriber.
void BM_KeystrokeEcho(benchmark::State& state) {
  Runtime runtime;
  BenchShell shell;
  App app{shell, runtime, std::make_shared<AppState>()};
  auto s = start("stty raw -echo; exec cat");
  auto handle = s.handle;
  add_pane(app, "echo", std::move(s), {"main", 1});
  std::this_thread::sleep_for(200ms);  // let stty take effect before timing
  std::vector<double> us;
  us.reserve(10000);
  std::size_t seen = shell.bytes();
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      (void)handle.send_input("k");
      shell.wait_bytes(++seen);
      us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  handle.kill();
  shell.wait_exits(1);
}
BENCHMARK(BM_KeystrokeEcho)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident memory: one pane flooding 200 MB into a page that never reads, then 50 panes
// flooding 20 MB each at once, then 50 idle panes.
void BM_Memory(benchmark::State& state) {
  Runtime runtime;
  BenchShell stalled(true);
  App app{stalled, runtime, std::make_shared<AppState>()};
  const double base = rss_mib();
  double after_stalled = 0, after_fifty = 0, idle_per_pane_kib = 0;
  for (auto _ : state) {
    add_pane(app, "stalled", start(flood(200)), {"main", 1});
    stalled.wait_exits(1);
    after_stalled = rss_mib();
    for (int i = 0; i < 50; ++i)
      add_pane(app, "f" + std::to_string(i), start(flood(20)), {"main", 100u + i});
    stalled.wait_exits(51);
    after_fifty = rss_mib();
    const double before_idle = rss_mib();
    std::vector<pty::PtyHandle> idle;
    for (int i = 0; i < 50; ++i) {
      auto s = start("exec sleep 600");
      idle.push_back(s.handle);
      add_pane(app, "i" + std::to_string(i), std::move(s), {"main", 200u + i});
    }
    std::this_thread::sleep_for(500ms);
    idle_per_pane_kib = (rss_mib() - before_idle) * 1024 / 50;
    for (auto& h : idle) h.kill();
    stalled.wait_exits(101);
  }
  state.counters["rss_base_MiB"] = base;
  state.counters["rss_after_stalled_200MB_MiB"] = after_stalled;
  state.counters["rss_after_50_floods_MiB"] = after_fifty;
  state.counters["idle_pane_KiB"] = idle_per_pane_kib;
}
BENCHMARK(BM_Memory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zindo::desktop
