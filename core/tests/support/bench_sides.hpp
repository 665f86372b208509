#pragma once

// What the benchmarks that set a pane beside a plain reference measure of each side, and the
// counters they report.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstddef>

namespace zindo::testing {

// The whole process's CPU time so far, user and system, in seconds.
inline double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// One side of an interleaved benchmark: the bytes it took in, its wall and CPU seconds.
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

// Each side's pace and CPU per MB, and the pane's against the plain reference's.
inline void report_against_plain(benchmark::State& state, const Side& pane, const Side& plain) {
  state.SetBytesProcessed(static_cast<int64_t>(pane.bytes));
  state.counters["plain_MB_per_s"] = plain.mb_per_s();
  state.counters["pane_MB_per_s"] = pane.mb_per_s();
  state.counters["pace_vs_plain"] = pane.mb_per_s() / plain.mb_per_s();
  state.counters["plain_cpu_ms_per_MB"] = plain.cpu_ms_per_mb();
  state.counters["pane_cpu_ms_per_MB"] = pane.cpu_ms_per_mb();
  state.counters["cpu_vs_plain"] = pane.cpu_ms_per_mb() / plain.cpu_ms_per_mb();
}

}  // namespace zindo::testing
