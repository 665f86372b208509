// The desktop's graph views (overview, node list, search, subgraph) at 10,000 and 100,000
// nodes, p50 and p99 of 200 calls each, beside the pool's bare round trip (SELECT 1) as the
// reference. Needs ZINDO_TEST_PG_URL (an administrator URL of a test cluster); run by hand:
// build/kg/zindo_kg_bench --benchmark_filter=Views.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include "core/tests/support/test_support.hpp"
#include "kg/embed.hpp"
#include "kg/schema.hpp"
#include "kg/views.hpp"

namespace zindo::kg {
namespace {

// A graph of `n` nodes in four workspaces, one File anchor per ten knowledge nodes, and an
// ABOUT edge from each knowledge node to its file.
const std::optional<KnowledgeGraph>& graph_of(int n) {
  // Kept for the whole run, so the benchmarks of one size share one database. References into a
  // std::map stay valid when the other size is added later.
  static std::map<int, std::optional<KnowledgeGraph>> graphs;
  auto it = graphs.find(n);
  if (it != graphs.end()) return it->second;
  std::optional<KnowledgeGraph> g;
  // With the embedder off, the search benchmark measures text matching alone.
  embed::disable();
  if (auto admin = zindo::testing::pg_admin_url()) {
    std::string url = zindo::testing::fresh_database(*admin, "viewsbench");
    if (migrate_schema(url)) {
      // For n = 10,000 this makes 9,000 knowledge nodes, and the next insert adds 1,000 files.
      // Kind and workspace both follow g % 4, so they go together: g = 1 is an Attempt in w1. Each
      // node is one second older than the one before, which gives newest-first lists a definite
      // order.
      zindo::testing::pg_exec(
          url,
          "INSERT INTO kg_node (kind, label, body, workspace_id, created_by_agent, updated_at) "
          "SELECT (ARRAY['Decision','Attempt','Note','Interface'])[1 + g % 4], "
          "'decision about topic ' || g, repeat('knowledge text ', 12) || g, "
          "'w' || (g % 4), 'agent' || (g % 7), now() - g * interval '1 second' "
          "FROM generate_series(1, " +
              std::to_string(n - n / 10) + ") g");
      zindo::testing::pg_exec(
          url,
          "INSERT INTO kg_node (kind, label, workspace_id) SELECT 'File', 'src/f' || g || "
          "'.cpp', 'w' || (g % 4) FROM generate_series(1, " +
              std::to_string(n / 10) + ") g");
      // row_number() starts at 1 but the remainder at 0, hence the 1 +. With 1,000 files,
      // knowledge node 1 goes to file 2 and node 1,000 to file 1, so each file gets nine edges. n
      // must be at least 10, or the remainder would divide by zero.
      zindo::testing::pg_exec(
          url,
          "INSERT INTO kg_edge (from_node_id, to_node_id, edge_type) SELECT k.id, f.id, "
          "'ABOUT' FROM (SELECT id, row_number() OVER (ORDER BY id) AS r FROM kg_node "
          "WHERE kind <> 'File') k JOIN (SELECT id, row_number() OVER (ORDER BY id) AS r "
          "FROM kg_node WHERE kind = 'File') f ON f.r = 1 + k.r % " +
              std::to_string(n / 10));
      // Gives the planner row statistics for the freshly loaded tables, so the timings don't
      // depend on when autovacuum gets to them.
      zindo::testing::pg_exec(url, "ANALYZE");
      if (auto h = KnowledgeGraph::connect(url)) g = *h;
    }
  }
  // An empty result is stored as well, so a failed setup is not tried again by the next benchmark.
  return graphs.emplace(n, std::move(g)).first->second;
}

void timed(benchmark::State& state, const std::function<bool(const KnowledgeGraph&)>& call) {
  // Fetched before the timing loop, so building the graph is not part of any sample.
  const auto& g = graph_of(static_cast<int>(state.range(0)));
  if (!g) {
    state.SkipWithError("ZINDO_TEST_PG_URL is not set");
    return;
  }
  // The framework reports averages, so each call is timed here to get percentiles.
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!call(*g)) {
      // Google Benchmark allows leaving the loop early only after the run has been marked as
      // skipped.
      state.SkipWithError("the call failed");
      return;
    }
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // With 200 sorted samples, p50 is index 100 and p99 is index 198, the second slowest call.
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void ViewsReferenceRoundTrip(benchmark::State& state) {
  timed(state, [](const KnowledgeGraph& g) { return g.pool().exec("SELECT 1").has_value(); });
}
void ViewsOverview(benchmark::State& state) {
  timed(state,
        [](const KnowledgeGraph& g) { return workspace_stats(g, std::string("w1")).has_value(); });
}
void ViewsListNodes(benchmark::State& state) {
  timed(state, [](const KnowledgeGraph& g) {
    return list_nodes(g, std::string("w1"), std::nullopt, std::nullopt, 100).has_value();
  });
}
void ViewsSearchNodes(benchmark::State& state) {
  timed(state, [](const KnowledgeGraph& g) {
    return list_nodes(g, std::string("w1"), std::nullopt, std::string("topic 4242"), 100)
        .has_value();
  });
}
void ViewsSubgraph(benchmark::State& state) {
  timed(state,
        [](const KnowledgeGraph& g) { return subgraph(g, std::string("w1"), 200).has_value(); });
}

// The fixed iteration count replaces the framework's own choice, so both percentiles rest on 200
// samples at either size.
#define VIEWS_BENCH(f) \
  BENCHMARK(f)->Arg(10'000)->Arg(100'000)->Iterations(200)->Unit(benchmark::kMillisecond)
VIEWS_BENCH(ViewsReferenceRoundTrip);
VIEWS_BENCH(ViewsOverview);
VIEWS_BENCH(ViewsListNodes);
VIEWS_BENCH(ViewsSearchNodes);
VIEWS_BENCH(ViewsSubgraph);

}  // namespace
}  // namespace zindo::kg
