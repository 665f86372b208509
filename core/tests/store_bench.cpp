// Speed of the work done on every batch of pane output and at every start-up.
#include <benchmark/benchmark.h>

#include "core/db.hpp"
#include "core/status.hpp"
#include "core/tests/support/test_support.hpp"

namespace {

using namespace zindo::core;

// A 64 KiB batch of coloured agent output with window titles and no status phrase.
std::string busy_batch() {
  std::string out;
  while (out.size() < 64 * 1024)
    out += "\x1b]0;\u2733 Claude Code\x07\x1b[38;5;174mReading\x1b[39m src/main.rs  line 42\r\n";
  return out;
}

void BM_ClaudeDetectBatch(benchmark::State& state) {
  auto d = status::detector_for("claude");
  const std::string batch = busy_batch();
  for (auto _ : state) benchmark::DoNotOptimize(d->detect_batch(batch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
}
BENCHMARK(BM_ClaudeDetectBatch);

void BM_ClaudeDetectLine(benchmark::State& state) {
  auto d = status::detector_for("claude");
  const std::string line = "  Reading src/main.rs \x1b[2m(ctrl+r to expand)\x1b[0m  ";
  for (auto _ : state) benchmark::DoNotOptimize(d->detect_line(line));
}
BENCHMARK(BM_ClaudeDetectLine);

// An ordinary start: the file exists and is up to date, so opening runs the checks only.
void BM_InitPoolUpToDate(benchmark::State& state) {
  zindo::testing::TempDir dir;
  const auto path = dir.path() / "zindo.db";
  { auto first = db::init_pool(path); }
  for (auto _ : state) {
    auto pool = db::init_pool(path);
    if (!pool) state.SkipWithError(pool.error().message.c_str());
  }
}
BENCHMARK(BM_InitPoolUpToDate)->Unit(benchmark::kMillisecond);

}  // namespace
