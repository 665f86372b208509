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

// The whole process's context switches so far, given up and forced.
inline double context_switches() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
}

// One side of an interleaved benchmark: the bytes it took in, its wall and CPU seconds and
// its context switches.
struct Side {
  std::size_t bytes = 0;
  double wall = 0;
  double cpu = 0;
  double switches = 0;
  double mb() const { return static_cast<double>(bytes) / 1e6; }
  double mb_per_s() const { return mb() / wall; }
  double cpu_ms_per_mb() const { return cpu * 1000 / mb(); }
  double switches_per_mb() const { return switches / mb(); }
};

// Counts the whole process's CPU time and context switches into `side` from its start to
// its end.
class Span {
 public:
  explicit Span(Side& side) : side_(side), cpu_(cpu_seconds()), switches_(context_switches()) {}
  void end() {
    side_.cpu += cpu_seconds() - cpu_;
    side_.switches += context_switches() - switches_;
  }

 private:
  Side& side_;
  double cpu_;
  double switches_;
};

// Runs `read_all` once into `side`: the bytes it returns, its wall time and the whole
// process's CPU time and context switches.
template <class F>
void measure(Side& side, F read_all) {
  Span span(side);
  const auto t0 = std::chrono::steady_clock::now();
  side.bytes += read_all();
  side.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  span.end();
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
  state.counters["plain_switches_per_MB"] = plain.switches_per_mb();
  state.counters["pane_switches_per_MB"] = pane.switches_per_mb();
}

}  // namespace zindo::testing
