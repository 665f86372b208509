// Command matching over every name of the table and over misses, and decoding the largest
// common argument: a 128 KiB byte array (pane input, pasted images).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "desktop/commands.hpp"
#include "shell/shell.hpp"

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

// The array as the shell's JSON reader gives it (numbers read from text are unsigned).
core::Json byte_array() {
  core::Json arr = core::Json::array();
  for (int i = 0; i < 131072; ++i) arr.push_back(i % 256);
  return core::Json::parse(arr.dump());
}

void BM_DecodeBytes128K(benchmark::State& state) {
  const core::Json arr = byte_array();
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
  const core::Json arr = byte_array();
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

// A 128 KiB paste as the page posts it, read and decoded the way a request is: first with the
// general reader for outside JSON (every number a DOM node), the reference, then with the
// message reader, which holds long byte arrays as binary values. Interleaved in one run.
std::string paste_message() {
  core::Json data = core::Json::array();
  for (int i = 0; i < 131072; ++i) data.push_back(i % 256);
  return core::Json{{"cmd", "send_input"}, {"args", {{"paneId", "p"}, {"data", data}}}}.dump();
}

void BM_PasteGeneralReader128K(benchmark::State& state) {
  const std::string text = paste_message();
  Bytes out;
  for (auto _ : state) {
    auto message = core::parse_json(text);
    auto err = decode_value((*message)["args"]["data"], out);
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(state.iterations() * 131072);
}

void BM_PasteMessageReader128K(benchmark::State& state) {
  const std::string text = paste_message();
  Bytes out;
  for (auto _ : state) {
    auto message = shell::read_message(text);
    auto err = decode_value(message->args["data"], out);
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(state.iterations() * 131072);
}
BENCHMARK(BM_PasteGeneralReader128K);
BENCHMARK(BM_PasteMessageReader128K);
BENCHMARK(BM_PasteGeneralReader128K);
BENCHMARK(BM_PasteMessageReader128K);

}  // namespace
}  // namespace zindo::desktop
