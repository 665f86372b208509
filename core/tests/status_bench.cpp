// Cost of status detection per batch of pane output: the whole tracker (line and batch
// detectors, screen model, screen reading) on a 64 KiB batch of coloured agent output,
// beside the line and batch rules alone and a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

// Plain lines without escapes (a build log, a file printed), where most detectors' line rules
// find nothing to match.
void BM_TrackerFeedPlain(benchmark::State& state) {
  std::string batch;
  while (batch.size() < 64 * 1024)
    batch += "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxy\r\n";
  static const char* const agents[] = {"claude", "opencode", "grok", "codex", "pi"};
  status::Tracker tracker(agents[state.range(0)], 40, 120);
  state.SetLabel(agents[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(tracker.feed(batch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
}
BENCHMARK(BM_TrackerFeedPlain)->DenseRange(0, 4);

// A keystroke echo drawn in place on a full screen: the smallest batch, where reading the
// screen weighs most. (Claude Code's line rules also read the unfinished line, up to 4096
// bytes, after every batch; codex's line rule is the cheap shell one.)
void BM_TrackerFeedEcho(benchmark::State& state) {
  status::Tracker tracker(state.range(0) == 0 ? "claude" : "codex", 40, 120);
  tracker.feed(agent_batch());
  for (auto _ : state) benchmark::DoNotOptimize(tracker.feed("\x1b[20;5Hx"));
}
BENCHMARK(BM_TrackerFeedEcho)->Arg(0)->Arg(1);

// The screen model's worst inputs beside plain text, per byte, at sizes up to the model's
// bounds: each kind is one short unit repeated to 1 MiB. Plain text (printable lines) is the
// reference of each size; every other kind should stay within a small multiple of it.
const std::vector<std::pair<const char*, std::string>>& hostile_units() {
  static const std::vector<std::pair<const char*, std::string>> units{
      {"plain text", "the quick brown fox jumps over the lazy dog 0123456789\r\n"},
      {"ESC c",
       "\x1b"
       "c"},
      {"CSI 2J", "\x1b[2J"},
      {"x CSI 65535b", "x\x1b[65535b"},
      {"wide CSI 65535b", "\u4e2d\x1b[65535b"},
      {"LF", "\n"},
      {"LF in a region", "\x1b[2;9999r\x1b[9999;1H\n\n\n\n\n\n\n\n"},
      {"CSI J at top", "\x1b[H\x1b[J"},
      {"CSI 1J at bottom", "\x1b[9999;9999H\x1b[1J"},
      {"CSI M", "\x1b[2;1H\x1b[M"},
      {"CSI L", "\x1b[2;1H\x1b[L"},
      {"CSI 65535S", "\x1b[65535S"},
      {"CSI 1K", "\x1b[1K"},
      {"CSI @ at left", "\x1b[1G\x1b[@"},
      {"CSI P at left", "\x1b[1G\x1b[P"},
      {"CSI 65535X", "\x1b[1G\x1b[65535X"},
      {"alternate screen", "\x1b[?1049h\x1b[?1049l"},
      {"region then LF", "\x1b[2;9999r\x1b[9999;1H\n\x1b[r"},
      {"CSI 65535I", "\x1b[1G\x1b[65535I"},
  };
  return units;
}

void BM_ScreenHostile(benchmark::State& state) {
  const auto& [name, unit] = hostile_units()[static_cast<size_t>(state.range(0))];
  const int rows = static_cast<int>(state.range(1));
  const int cols = static_cast<int>(state.range(2));
  std::string input;
  while (input.size() < (1u << 20)) input += unit;
  status::Screen screen(rows, cols);
  // A full screen to start from, as a busy pane has.
  for (int r = 0; r < rows; ++r)
    screen.feed(std::string(static_cast<size_t>(cols) - 1, 'a') + "\r\n");
  for (auto _ : state) {
    screen.feed(input);
    screen.clear_dirty();
  }
  state.SetLabel(name);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
void hostile_args(benchmark::internal::Benchmark* b) {
  for (auto [rows, cols] : {std::pair{24, 80}, {50, 200}, {500, 1000}})
    for (int kind = 0; kind < static_cast<int>(hostile_units().size()); ++kind)
      b->Args({kind, rows, cols});
}
BENCHMARK(BM_ScreenHostile)->Apply(hostile_args)->Unit(benchmark::kMillisecond);

}  // namespace
