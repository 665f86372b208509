// The pane output path and the keystroke echo round trip, each against a plain pseudo-terminal
// read in the same run, and resident memory with a stalled subscriber and with many panes
// flooding at once.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>

#include "core/json.hpp"
#include "core/tests/support/bench_sides.hpp"
#include "desktop/commands.hpp"
#include "desktop/events.hpp"
#include "desktop/pty_bridge.hpp"

namespace zindo::desktop {
namespace {

using namespace std::chrono_literals;
using zindo::testing::Side;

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
    last_ = std::chrono::steady_clock::now();
    // A waiter is woken only by what it waits for, so that a flood costs the pane side no
    // wake of the bench's own thread per batch.
    if (bytes_ >= awaited_) cv_.notify_all();
    return true;
  }
  void show_dialog(shell::Dialog, std::function<void(bool)>) override {}

  void wait_exits(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return exits_ >= n; });
  }
  void wait_bytes(std::size_t n) {
    std::unique_lock lock(mu_);
    awaited_ = n;
    cv_.wait(lock, [&] { return bytes_ >= n; });
    awaited_ = std::numeric_limits<std::size_t>::max();
  }
  std::size_t bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  // When the last bytes arrived.
  std::chrono::steady_clock::time_point last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  bool stalled_;
  shell::ChannelBacklog backlog_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t bytes_ = 0;
  std::size_t awaited_ =
      std::numeric_limits<std::size_t>::max();  // the count a wait_bytes waits for
  std::chrono::steady_clock::time_point last_;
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

// The plain reference: a program on a pseudo-terminal of our own (no supervisor, reader
// thread or channel), its master read with blocking 64 KiB reads until the end.
struct Plain {
  int master = -1;
  pid_t pid = -1;
  explicit Plain(const std::string& script) {
    pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
      ::_exit(127);
    }
    if (pid < 0) std::abort();
  }
  ~Plain() {
    ::close(master);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Bytes until the program's end.
  std::size_t drain() {
    std::string buf(1 << 16, '\0');
    std::size_t total = 0;
    for (;;) {
      ssize_t n = ::read(master, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return total;
      total += static_cast<std::size_t>(n);
    }
  }
};

// A Claude pane's flood (reader, batching, the Claude detector with its screen model, ring and
// one subscriber) against the same flood read plainly from a terminal, interleaved round by
// round. Both sides count the bytes that arrive, the terminal's carriage returns included; CPU
// is the whole process's.
void BM_PaneOutputAgainstPlainRead(benchmark::State& state) {
  const std::size_t mb = static_cast<std::size_t>(state.range(0));
  Runtime runtime;
  BenchShell shell;
  App app{shell, runtime, std::make_shared<AppState>()};
  Side plain, pane;
  int runs = 0;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      auto run_plain = [&] { testing::measure(plain, [&] { return Plain(flood(mb)).drain(); }); };
      auto run_pane = [&] {
        const std::size_t before = shell.bytes();
        zindo::testing::Span span(pane);
        const auto t0 = std::chrono::steady_clock::now();
        add_pane(app, "p" + std::to_string(runs), start(flood(mb)), {"main", 1});
        shell.wait_exits(++runs);
        // Until the last byte reached the subscriber: the exit is noticed by polling after.
        pane.wall += std::chrono::duration<double>(shell.last() - t0).count();
        span.end();
        pane.bytes += shell.bytes() - before;
      };
      if (round % 2 == 0) {
        run_plain();
        run_pane();
      } else {
        run_pane();
        run_plain();
      }
    }
  }
  if (pane.bytes != plain.bytes) state.SkipWithError("the pane lost bytes");
  zindo::testing::report_against_plain(state, pane, plain);
}
BENCHMARK(BM_PaneOutputAgainstPlainRead)
    ->Arg(100)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double percentile(std::vector<double> v, int p) {
  std::sort(v.begin(), v.end());
  return v[v.size() * static_cast<std::size_t>(p) / 100];
}

// One typed byte through the terminal and back: the send_input command, as the page calls it,
// to the pane's subscriber, against a byte written to a plain terminal's master and read back
// from it, the same raw `cat` behind both, interleaved in blocks.
void BM_KeystrokeEchoAgainstPlainTerminal(benchmark::State& state) {
  Runtime runtime;
  BenchShell shell;
  App app{shell, runtime, std::make_shared<AppState>()};
  const std::string echo = "stty raw -echo; exec cat";
  auto s = start(echo);
  auto handle = s.handle;
  add_pane(app, "echo", std::move(s), {"main", 1});
  Plain plain(echo);
  std::this_thread::sleep_for(200ms);  // let stty take effect before timing
  const auto args = core::Json::parse(R"({"paneId":"echo","data":[107]})");
  std::atomic<int> refused = 0;
  auto type_key = [&] {
    shell::Request r;
    r.cmd = "send_input";
    r.args = args;
    r.respond = shell::Responder([&](shell::Answer a) {
      if (!a.ok) ++refused;
    });
    dispatch_command(app, r);
  };
  std::vector<double> plain_us, pane_us;
  std::size_t seen = shell.bytes();
  using Clock = std::chrono::steady_clock;
  auto us_since = [](Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };
  for (auto _ : state) {
    for (int block = 0; block < 20; ++block) {
      for (int i = 0; i < 500; ++i) {
        const auto t0 = Clock::now();
        if (block % 2 == 0) {
          char c = 'k';
          if (::write(plain.master, &c, 1) != 1 || ::read(plain.master, &c, 1) != 1) std::abort();
          plain_us.push_back(us_since(t0));
        } else {
          type_key();
          shell.wait_bytes(++seen);
          pane_us.push_back(us_since(t0));
        }
      }
    }
  }
  if (refused > 0) state.SkipWithError("send_input was refused");
  state.counters["plain_p50_us"] = percentile(plain_us, 50);
  state.counters["plain_p99_us"] = percentile(plain_us, 99);
  state.counters["pane_p50_us"] = percentile(pane_us, 50);
  state.counters["pane_p99_us"] = percentile(pane_us, 99);
  handle.kill();
  shell.wait_exits(1);
}
BENCHMARK(BM_KeystrokeEchoAgainstPlainTerminal)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
