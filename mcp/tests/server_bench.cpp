// The MCP server as an agent sees it: the real program over pipes. Needs the test cluster
// (ZINDO_TEST_PG_URL) for the write figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "core/tests/support/test_support.hpp"
#include "kg/lib.hpp"
#include "mcp/tests/server_util.hpp"

namespace zindo::mcp {
namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// 10,000 kg.remember calls, one after another on one standard input stream, each timed from
// its write to its reply (which includes the node, its anchors and the event row).
void BM_ToolsCallWriteLatency(benchmark::State& state) {
  auto admin = zindo::testing::pg_admin_url();
  if (!admin) {
    state.SkipWithError("ZINDO_TEST_PG_URL is not set");
    return;
  }
  std::string url = zindo::testing::fresh_database(*admin, "bench");
  {
    auto kg = kg::KnowledgeGraph::connect(url);
    if (!kg || !kg->ensure_event_schema()) {
      state.SkipWithError("cannot prepare the graph");
      return;
    }
  }
  const int n = static_cast<int>(state.range(0));
  std::vector<double> samples;
  for (auto _ : state) {
    testing::Server s(testing::Vars{{"ZINDO_KG_URL", url},
                                    {"ZINDO_WORKSPACE_ID", "bench-ws"},
                                    {"ZINDO_AGENT_NAME", "bench"},
                                    {"ZINDO_PERSON_ID", "p-bench"},
                                    {"ZINDO_REPO_ID", "r-bench"}});
    samples.clear();
    samples.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      std::string req =
          testing::call(i, "kg.remember",
                        R"({"label":"bench note )" + std::to_string(i) +
                            R"(","body":"a fact worth keeping","files":["src/bench.cpp"]})");
      auto t0 = Clock::now();
      auto reply = s.ask(req);
      samples.push_back(micros(Clock::now() - t0));
      if (reply.find("\"result\"") == std::string::npos) {
        state.SkipWithError(reply.c_str());
        return;
      }
    }
    s.finish();
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<size_t>(q * (samples.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = samples.back();
}
BENCHMARK(BM_ToolsCallWriteLatency)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// One agent taking a turn every three seconds, two like calls a turn (queries): the first
// call of each turn beside the call that follows it at once, on the same server. The
// first pays for a new connection when the server gave its own back between turns.
void BM_TurnFirstCallBesideNext(benchmark::State& state) {
  auto admin = zindo::testing::pg_admin_url();
  if (!admin) return state.SkipWithError("ZINDO_TEST_PG_URL is not set");
  std::string url = zindo::testing::fresh_database(*admin, "bench");
  {
    auto kg = kg::KnowledgeGraph::connect(url);
    if (!kg || !kg->ensure_event_schema()) return state.SkipWithError("cannot prepare the graph");
  }
  std::vector<double> first, next;
  for (auto _ : state) {
    testing::Server s(testing::Vars{{"ZINDO_KG_URL", url}, {"ZINDO_WORKSPACE_ID", "bench-ws"}});
    s.ask(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
    for (int turn = 1; turn <= static_cast<int>(state.range(0)); ++turn) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      auto t0 = Clock::now();
      s.ask(testing::call(2 * turn, "kg.query", R"({"query":"fact worth keeping"})"));
      auto t1 = Clock::now();
      s.ask(testing::call(2 * turn + 1, "kg.query", R"({"query":"fact worth keeping"})"));
      first.push_back(micros(t1 - t0));
      next.push_back(micros(Clock::now() - t1));
    }
    s.finish();
  }
  auto p50 = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["first_p50_us"] = p50(first);
  state.counters["next_p50_us"] = p50(next);
  state.counters["first_over_next"] = p50(next) > 0 ? p50(first) / p50(next) : 0;
}
BENCHMARK(BM_TurnFirstCallBesideNext)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);

// From the start of the program to its initialize reply (no database needed: the server's
// graph handle connects lazily).
void BM_StartToInitializeReply(benchmark::State& state) {
  for (auto _ : state) {
    auto t0 = Clock::now();
    testing::Server s(testing::Vars{{"ZINDO_KG_URL", testing::kDownUrl}});
    auto reply = s.ask(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (reply.find("zindo-graph") == std::string::npos) state.SkipWithError(reply.c_str());
    s.finish();
  }
}
BENCHMARK(BM_StartToInitializeReply)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zindo::mcp
