// Throughput of pane output: 200 MB pushed by `cat` through the pseudo-terminal, the reader
// thread and the output channel into a consumer, beside the same `cat` read straight from
// the terminal's master side.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

void report(benchmark::State& state, std::size_t total) {
  state.SetBytesProcessed(static_cast<int64_t>(total) * state.iterations());
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(total) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
  if (total != kBytes) state.SkipWithError("short read");
}

void BM_PaneReaderIntoConsumer(benchmark::State& state) {
  const std::string& file = data_file();
  std::size_t total = 0;
  for (auto _ : state) {
    total = 0;
    auto s = zindo::pty::spawn_pty_child({"/bin/cat", {file}}, 24, 80, std::nullopt, std::nullopt);
    if (!s) {
      state.SkipWithError(s.error().message.c_str());
      return;
    }
    while (auto chunk = s->output.recv()) total += (*chunk)->size();
    while (!s->handle.poll_exit()) usleep(1000);
  }
  report(state, total);
}

void BM_PlainCatIntoPty(benchmark::State& state) {
  const std::string& file = data_file();
  std::size_t total = 0;
  for (auto _ : state) {
    total = 0;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      execl("/bin/cat", "cat", file.c_str(), nullptr);
      _exit(127);
    }
    std::string buf(1 << 16, '\0');
    for (;;) {
      ssize_t n = read(master, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    close(master);
    int st;
    waitpid(pid, &st, 0);
  }
  report(state, total);
}

}  // namespace

BENCHMARK(BM_PaneReaderIntoConsumer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainCatIntoPty)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
