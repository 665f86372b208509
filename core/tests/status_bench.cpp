// Cost of status detection per batch of pane output: the whole tracker (line and batch
// detectors, screen model, screen reading) on a 64 KiB batch of coloured agent output,
// beside the line and batch rules alone and a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/status_tracker.hpp"

namespace {

using namespace zindo::core;

std::string agent_batch() {
  std::string out;
  int row = 1;
  while (out.size() < 64 * 1024) {
    out += "\x1b[" + std::to_string(row) +
           ";3H\x1b[38;5;174m\u2736\x1b[39m Reading\u2026 "
           "src/main.rs line 42 \x1b[2m(ctrl+r to expand)\x1b[0m\x1b[K\r\n";
    row = row % 40 + 1;
  }
  return out;
}

void BM_CopyReference(benchmark::State& state) {
  const std::string batch = agent_batch();
  std::string to(batch.size(), '\0');
  for (auto _ : state) {
    std::memcpy(to.data(), batch.data(), batch.size());
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
}
BENCHMARK(BM_CopyReference);

// The reference for the tracker: the line and batch rules alone on the same batch, the way
// the output loop ran them before it modelled the screen.
void BM_LinesAndBatchOnly(benchmark::State& state) {
  const std::string batch = agent_batch();
  auto d = status::detector_for("claude");
  for (auto _ : state) {
    std::string_view rest = batch;
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
      benchmark::DoNotOptimize(d->detect_line(rest.substr(0, nl)));
    benchmark::DoNotOptimize(d->detect_line(rest));
    benchmark::DoNotOptimize(d->detect_batch(batch));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
}
BENCHMARK(BM_LinesAndBatchOnly);

void BM_ScreenFeed(benchmark::State& state) {
  const std::string batch = agent_batch();
  status::Screen screen(40, 120);
  for (auto _ : state) screen.feed(batch);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
}
BENCHMARK(BM_ScreenFeed);

void BM_TrackerFeed(benchmark::State& state) {
  const std::string batch = agent_batch();
  status::Tracker tracker(state.range(0) == 0 ? "claude" : "opencode", 40, 120);
  for (auto _ : state) benchmark::DoNotOptimize(tracker.feed(batch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
}
BENCHMARK(BM_TrackerFeed)->Arg(0)->Arg(1);

// A keystroke echo drawn in place on a full screen: the smallest batch, where reading the
// screen weighs most. (Claude Code's line rules also read the unfinished line, up to 4096
// bytes, after every batch; codex's line rule is the cheap shell one.)
void BM_TrackerFeedEcho(benchmark::State& state) {
  status::Tracker tracker(state.range(0) == 0 ? "claude" : "codex", 40, 120);
  tracker.feed(agent_batch());
  for (auto _ : state) benchmark::DoNotOptimize(tracker.feed("\x1b[20;5Hx"));
}
BENCHMARK(BM_TrackerFeedEcho)->Arg(0)->Arg(1);

}  // namespace
