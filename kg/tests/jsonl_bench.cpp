// Export and import throughput of a 100,000-node graph (with as many edges), and the
// process's peak resident memory afterwards. Needs ZINDO_TEST_PG_URL (an administrator URL
// of a test cluster); run by hand: build/kg/zindo_kg_bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/tests/support/test_support.hpp"
#include "kg/jsonl.hpp"
#include "kg/schema.hpp"

namespace zindo::kg {
namespace {

constexpr int kNodes = 100'000;

// Returns the URL of a newly filled database, or an empty string when no test cluster is
// configured or the migration fails; both benchmarks take the empty string as the signal to skip.
std::string seeded_graph() {
  auto admin = zindo::testing::pg_admin_url();
  if (!admin) return "";
  std::string url = zindo::testing::fresh_database(*admin, "bench");
  if (!migrate_schema(url)) return "";
  zindo::testing::pg_exec(
      url,
      "INSERT INTO kg_node (kind, label, body, workspace_id) SELECT 'Note', 'note ' || g, "
      "repeat('knowledge text ', 12), 'w' FROM generate_series(1, " +
          std::to_string(kNodes) + ") g");
  // Links each node to the next one in id order. The last node has no successor and is filtered
  // out, so 100,000 nodes give 99,999 edges.
  zindo::testing::pg_exec(url,
                          "INSERT INTO kg_edge (from_node_id, to_node_id, edge_type) SELECT id, "
                          "nxt, 'RELATES_TO' FROM (SELECT id, lead(id) OVER (ORDER BY id) AS "
                          "nxt FROM kg_node) s WHERE nxt IS NOT NULL");
  return url;
}

const std::string& source() {
  // Seeded on first use and then shared, so both benchmarks read the same graph and the seeding
  // happens before any timed loop.
  static const std::string url = seeded_graph();
  return url;
}

void report_memory(benchmark::State& state) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux reports ru_maxrss in KiB, so 204800 becomes 200 MiB. It is a high-water mark for the
  // whole process and never falls: a later benchmark's figure includes the peaks of earlier ones,
  // but not the database server's memory.
  state.counters["peak_rss_MiB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_Export(benchmark::State& state) {
  if (source().empty()) return state.SkipWithError("ZINDO_TEST_PG_URL is not set");
  auto kg = *KnowledgeGraph::connect(source());
  zindo::testing::TempDir dir;
  uint64_t rows = 0;
  for (auto _ : state) {
    int fd = ::open((dir.path() / "out.jsonl").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FdSink sink(fd);
    auto c = export_jsonl(kg, sink);
    ::close(fd);
    if (!c) return state.SkipWithError(c.error().message.c_str());
    rows += c->nodes + c->snapshots + c->edges;
  }
  // The rows of all passes are summed and divided by the elapsed time. UseRealTime makes that
  // wall-clock time, which includes waiting for the database server.
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  report_memory(state);
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Import(benchmark::State& state) {
  if (source().empty()) return state.SkipWithError("ZINDO_TEST_PG_URL is not set");
  zindo::testing::TempDir dir;
  auto file = dir.path() / "graph.jsonl";
  {
    auto kg = *KnowledgeGraph::connect(source());
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FdSink sink(fd);
    auto exported = export_jsonl(kg, sink);
    ::close(fd);
    // Without the file the loop would time the import of nothing.
    if (!exported) return state.SkipWithError(exported.error().message.c_str());
  }
  uint64_t rows = 0;
  for (auto _ : state) {
    // Creating the target database and its schema is kept out of the measured time. Each pass
    // needs an empty target, because records already present are not inserted again and would not
    // count as rows.
    state.PauseTiming();
    // The administrator URL can be dereferenced here: a non-empty source() shows that it is set.
    std::string target = zindo::testing::fresh_database(*zindo::testing::pg_admin_url(), "bench");
    auto kg = *KnowledgeGraph::connect(target);
    (void)kg.ensure_event_schema();
    int fd = ::open(file.c_str(), O_RDONLY);
    state.ResumeTiming();
    LineReader lines(fd);
    auto s = import_jsonl(kg, lines);
    ::close(fd);
    if (!s) return state.SkipWithError(s.error().message.c_str());
    rows += s->nodes + s->snapshots + s->edges;
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  report_memory(state);
}
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace zindo::kg
