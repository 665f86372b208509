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

#include "core/tests/support/bench_sides.hpp"
#include "core/tests/support/test_support.hpp"
#include "pty/lib.hpp"

namespace {

using zindo::testing::measure;
using zindo::testing::Side;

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
  zindo::testing::report_against_plain(state, pane, plain);
}

}  // namespace

BENCHMARK(BM_PaneReaderAgainstPlainRead)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
