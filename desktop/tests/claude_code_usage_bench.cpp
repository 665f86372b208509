// Claude Code's local cost over 1,000 transcripts totalling 500 MB: a cold scan (every file
// changed since the last one, so all are parsed again), a warm one (nothing changed, so the
// per-file cache answers), and, as the reference, `cat` reading the same files once. The
// files stay in the page cache throughout, so the three differ only in the work done.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/tests/support/test_support.hpp"
#include "desktop/claude_code_usage.hpp"

namespace {

namespace fs = std::filesystem;
namespace usage = zindo::desktop::claude_code_usage;

constexpr int kFiles = 1000;
constexpr std::size_t kFileBytes = 500 * 1000;

// One assistant line with a long text reply, as a busy session writes them.
std::string assistant_line(int file, int n, const std::string& filler) {
  zindo::core::OrderedJson j = {
      {"parentUuid", nullptr},
      {"type", "assistant"},
      {"sessionId", "3f1c2a9e-0000-4000-8000-" + std::to_string(100000000000 + file)},
      {"cwd", "/work/project-" + std::to_string(file % 50)},
      {"requestId", "req_" + std::to_string(file) + "_" + std::to_string(n)},
      {"timestamp", "2026-12-01T10:00:00.000Z"},
      {"message",
       {{"id", "msg_" + std::to_string(file) + "_" + std::to_string(n)},
        {"type", "message"},
        {"role", "assistant"},
        {"model", n % 3 ? "claude-sonnet-4-5" : "claude-opus-4-1"},
        {"content", zindo::core::OrderedJson::array({{{"type", "text"}, {"text", filler}}})},
        {"usage",
         {{"input_tokens", 1200 + n},
          {"output_tokens", 300},
          {"cache_read_input_tokens", 40000},
          {"cache_creation_input_tokens", 2000}}}}}};
  return j.dump() + "\n";
}

struct Transcripts {
  zindo::testing::TempDir tmp;
  fs::path projects = tmp.path() / "projects";
  std::vector<fs::path> files;
  std::size_t bytes = 0;

  Transcripts() {
    std::string filler(1800, 'x');
    for (int f = 0; f < kFiles; ++f) {
      fs::path dir = projects / ("-work-project-" + std::to_string(f % 50));
      fs::create_directories(dir);
      fs::path path = dir / ("session-" + std::to_string(f) + ".jsonl");
      std::string text;
      text.reserve(kFileBytes + 4096);
      for (int n = 0; text.size() < kFileBytes; ++n) {
        text += R"({"type":"user","message":{"role":"user","content":"next"}})"
                "\n";
        text += assistant_line(f, n, filler);
      }
      std::ofstream(path, std::ios::binary) << text;
      bytes += text.size();
      files.push_back(path);
    }
  }
  // Moves every file's modification time on, so that the next scan parses all of them.
  void touch_all() {
    static long tick = 0;
    ++tick;
    for (const auto& p : files) {
      timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000 + tick, 0}};
      ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    }
  }
};

// A function-local static, so that the 500 MB folder is removed when the program ends.
Transcripts& transcripts() {
  static Transcripts t;
  return t;
}

void BM_CatReference(benchmark::State& state) {
  auto& t = transcripts();
  std::string cmd =
      "find '" + t.projects.string() + "' -name '*.jsonl' -print0 | xargs -0 cat > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cat failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes));
}
BENCHMARK(BM_CatReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ClaudeCodeCostCold(benchmark::State& state) {
  auto& t = transcripts();
  for (auto _ : state) {
    state.PauseTiming();
    t.touch_all();
    state.ResumeTiming();
    benchmark::DoNotOptimize(usage::aggregate(t.projects));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes));
}
BENCHMARK(BM_ClaudeCodeCostCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ClaudeCodeCostWarm(benchmark::State& state) {
  auto& t = transcripts();
  usage::aggregate(t.projects);
  for (auto _ : state) benchmark::DoNotOptimize(usage::aggregate(t.projects));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes));
}
BENCHMARK(BM_ClaudeCodeCostWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
