// Command matching over every name of the table and over misses, and decoding the largest
// common argument: a 128 KiB byte array (pane input, pasted images).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "desktop/commands.hpp"

namespace zindo::desktop {
namespace {

void BM_FindEveryCommand(benchmark::State& state) {
  std::vector<std::string> names;
  for (const auto& row : command_table()) names.emplace_back(row.name);
  for (auto _ : state)
    for (const auto& n : names) benchmark::DoNotOptimize(find_command(n));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_FindEveryCommand);

void BM_FindMisses(benchmark::State& state) {
  const std::vector<std::string> misses = {"CWD",
                                           " cwd",
                                           "cwdx",
                                           "",
                                           "ab",
                                           "list_workspace",
                                           "queue_addd",
                                           "Get_identity",
                                           std::string(40, 'x'),
                                           "voice_desktop_audio_availabl",
                                           "graph_up",
                                           "spawn_pane"};
  for (auto _ : state)
    for (const auto& n : misses) benchmark::DoNotOptimize(find_command(n));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(misses.size()));
}
BENCHMARK(BM_FindMisses);

void BM_DecodeBytes128K(benchmark::State& state) {
  core::Json arr = core::Json::array();
  for (int i = 0; i < 131072; ++i) arr.push_back(i % 256);
  Bytes out;
  for (auto _ : state) {
    auto err = decode_value(arr, out);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * 131072);
}
BENCHMARK(BM_DecodeBytes128K);

void BM_ParseAndDecodeBytes128K(benchmark::State& state) {
  core::Json arr = core::Json::array();
  for (int i = 0; i < 131072; ++i) arr.push_back(i % 256);
  const std::string text = core::Json{{"paneId", "p"}, {"data", arr}}.dump();
  Bytes out;
  for (auto _ : state) {
    auto args = core::Json::parse(text);
    auto err = decode_value(args["data"], out);
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(state.iterations() * 131072);
}
BENCHMARK(BM_ParseAndDecodeBytes128K);

}  // namespace
}  // namespace zindo::desktop
