// Throughput of pane output: 200 MB pushed by `cat` through the pseudo-terminal, the reader
// thread and the output channel into a consumer, beside the same `cat` read straight from
// the master side of a terminal of its own, in the same run.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include "core/tests/support/test_support.hpp"
#include "pty/lib.hpp"

namespace {

constexpr std::size_t kBytes = 200u * 1000 * 1000;

// One 200 MB file without line feeds (the terminal would turn each into two bytes).
const std::string& data_file() {
  static zindo::testing::TempDir dir;
  static const std::string path = [] {
    std::string p = (dir.path() / "data").string();
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, 'a');
    for (std::size_t left = kBytes; left > 0; left -= std::min(left, block.size()))
      out.write(block.data(), static_cast<std::streamsize>(std::min(left, block.size())));
    return p;
  }();
  return path;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

struct Side {
  std::size_t bytes = 0;
  double wall = 0;
  double cpu = 0;
  double mb_per_s() const { return static_cast<double>(bytes) / 1e6 / wall; }
  double cpu_ms_per_mb() const { return cpu * 1000 / (static_cast<double>(bytes) / 1e6); }
};

// Runs `read_all` once into `side`: the bytes it returns, its wall time and the whole
// process's CPU time.
template <class F>
void measure(Side& side, F read_all) {
  const double c0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  side.bytes += read_all();
  side.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  side.cpu += cpu_seconds() - c0;
}

std::size_t pane_reader(const std::string& file) {
  auto s = zindo::pty::spawn_pty_child({"/bin/cat", {file}}, 24, 80, std::nullopt, std::nullopt);
  if (!s) std::abort();
  std::size_t total = 0;
  while (auto chunk = s->output.recv()) total += (*chunk)->size();
  while (!s->handle.poll_exit()) usleep(1000);
  return total;
}

// The reference: `cat` on a terminal of our own, its master read with blocking 64 KiB reads.
std::size_t plain_read(const std::string& file) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execl("/bin/cat", "cat", file.c_str(), nullptr);
    _exit(127);
  }
  std::string buf(1 << 16, '\0');
  std::size_t total = 0;
  for (;;) {
    ssize_t n = read(master, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  close(master);
  int st;
  waitpid(pid, &st, 0);
  return total;
}

// 200 MB pushed by `cat` through the pane's terminal, reader thread and output channel into
// a consumer, against the same `cat` read plainly from a terminal, interleaved round by round.
void BM_PaneReaderAgainstPlainRead(benchmark::State& state) {
  const std::string& file = data_file();
  Side pane, plain;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      auto run_pane = [&] { measure(pane, [&] { return pane_reader(file); }); };
      auto run_plain = [&] { measure(plain, [&] { return plain_read(file); }); };
      if (round % 2 == 0) {
        run_plain();
        run_pane();
      } else {
        run_pane();
        run_plain();
      }
    }
  }
  if (pane.bytes != 3 * kBytes || plain.bytes != 3 * kBytes) state.SkipWithError("short read");
  state.SetBytesProcessed(static_cast<int64_t>(pane.bytes));
  state.counters["plain_MB_per_s"] = plain.mb_per_s();
  state.counters["pane_MB_per_s"] = pane.mb_per_s();
  state.counters["pace_vs_plain"] = pane.mb_per_s() / plain.mb_per_s();
  state.counters["plain_cpu_ms_per_MB"] = plain.cpu_ms_per_mb();
  state.counters["pane_cpu_ms_per_MB"] = pane.cpu_ms_per_mb();
  state.counters["cpu_vs_plain"] = pane.cpu_ms_per_mb() / plain.cpu_ms_per_mb();
}

}  // namespace

BENCHMARK(BM_PaneReaderAgainstPlainRead)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
