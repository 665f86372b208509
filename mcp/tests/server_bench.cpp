// The MCP server as an agent sees it: the real program over pipes. Needs the test cluster
// (ZINDO_TEST_PG_URL) for the write figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "core/tests/support/test_support.hpp"
#include "kg/lib.hpp"
#include "kg/search.hpp"
#include "mcp/tests/server_util.hpp"

namespace zindo::mcp {
namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// 10,000 kg.remember calls, one after another on one standard input stream, each timed from
// its write to its reply (which includes the node, its anchors and the event row). Beside
// them, call for call, the same calls to a second server on a graph without the search
// copy, whose triggers every node write pays for: "without_copy_*".
void BM_ToolsCallWriteLatency(benchmark::State& state) {
  auto admin = zindo::testing::pg_admin_url();
  if (!admin) {
    state.SkipWithError("ZINDO_TEST_PG_URL is not set");
    return;
  }
  std::string urls[2];
  for (int side = 0; side < 2; ++side) {
    urls[side] = zindo::testing::fresh_database(*admin, "bench");
    auto kg = kg::KnowledgeGraph::connect(urls[side]);
    if (!kg || !kg->ensure_event_schema()) {
      state.SkipWithError("cannot prepare the graph");
      return;
    }
    kg->pool().close();
    if (side == 1 &&
        !zindo::testing::pg_exec(
             urls[side], "DROP FUNCTION kg_node_search_sync() CASCADE; DROP TABLE kg_node_search")
             .empty()) {
      state.SkipWithError("cannot drop the search copy");
      return;
    }
  }
  const int n = static_cast<int>(state.range(0));
  std::vector<double> samples[2];
  for (auto _ : state) {
    auto server = [&](const std::string& url) {
      return std::make_unique<testing::Server>(testing::Vars{{"ZINDO_KG_URL", url},
                                                             {"ZINDO_WORKSPACE_ID", "bench-ws"},
                                                             {"ZINDO_AGENT_NAME", "bench"},
                                                             {"ZINDO_PERSON_ID", "p-bench"},
                                                             {"ZINDO_REPO_ID", "r-bench"}});
    };
    std::unique_ptr<testing::Server> servers[2] = {server(urls[0]), server(urls[1])};
    for (auto& side : samples) {
      side.clear();
      side.reserve(static_cast<size_t>(n));
    }
    for (int i = 0; i < n; ++i) {
      std::string req =
          testing::call(i, "kg.remember",
                        R"({"label":"bench note )" + std::to_string(i) +
                            R"(","body":"a fact worth keeping","files":["src/bench.cpp"]})");
      for (int side = 0; side < 2; ++side) {
        auto t0 = Clock::now();
        auto reply = servers[side]->ask(req);
        samples[side].push_back(micros(Clock::now() - t0));
        if (reply.find("\"result\"") == std::string::npos) {
          state.SkipWithError(reply.c_str());
          return;
        }
      }
    }
    // The second server's process holds the first's pipe ends too (it was forked after them),
    // so the first sees the end of its input only once the second is gone.
    servers[1]->finish();
    servers[0]->finish();
  }
  for (int side = 0; side < 2; ++side) {
    auto& ms = samples[side];
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[static_cast<size_t>(q * (ms.size() - 1))]; };
    std::string prefix = side == 0 ? "" : "without_copy_";
    state.counters[prefix + "p50_us"] = at(0.50);
    state.counters[prefix + "p99_us"] = at(0.99);
    state.counters[prefix + "max_us"] = ms.back();
  }
}
BENCHMARK(BM_ToolsCallWriteLatency)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// pgbench's own first-after-a-pause penalty: on one connection, the match kg.query sends
// first, a pause of three seconds, and the match twice more; the latencies in milliseconds
// of the two after the pause (empty when pgbench failed).
std::vector<double> pgbench_pause_then_two(const std::string& url, const std::string& words) {
  std::string match = kg::fts_statement(kg::SearchDocument::kCopy);
  for (auto [from, to] : {std::pair{"$1", "NULL"}, std::pair{"$2", "NULL"},
                          std::pair{"$3", "false"}, std::pair{"$5", "10"}})
    for (size_t at; (at = match.find(from)) != std::string::npos;) match.replace(at, 2, to);
  for (size_t at; (at = match.find("$4")) != std::string::npos;) match.replace(at, 2, ":words");
  zindo::testing::TempDir dir;
  const auto script = dir.path() / "turn.sql";
  // The first statement warms the new session's caches, as the server's start-up does.
  zindo::testing::write_file(script, match + ";\n\\sleep 3 s\n" + match + ";\n" + match + ";\n");
  const auto out = dir.path() / "out.txt";
  std::string command =
      "/usr/lib/postgresql/15/bin/pgbench -n -M extended -c 1 -t 1 -r -D \"words=" + words +
      "\" -f " + script.string() + " '" + url + "' >" + out.string() + " 2>&1";
  std::vector<double> ms;
  if (std::system(command.c_str()) != 0) return ms;
  std::istringstream text(zindo::testing::read_file(out));
  bool listing = false;
  for (std::string line; std::getline(text, line);) {
    if (line.find("statement latencies") != std::string::npos) listing = true;
    if (!listing || line.find("SELECT") == std::string::npos) continue;
    ms.push_back(std::stod(line));
  }
  if (ms.size() == 3) ms.erase(ms.begin());
  return ms;
}

// One agent taking a turn every three seconds, two like calls a turn (queries): the first
// call of each turn beside the call that follows it at once, on the same server. The
// first pays for a new connection when the server gave its own back between turns. After
// each turn, the reference: pgbench pausing as long and then sending kg.query's first
// statement twice (`pgbench_first_over_next`), the cost of waking a quiet database
// connection that any client pays.
void BM_TurnFirstCallBesideNext(benchmark::State& state) {
  auto admin = zindo::testing::pg_admin_url();
  if (!admin) return state.SkipWithError("ZINDO_TEST_PG_URL is not set");
  std::string url = zindo::testing::fresh_database(*admin, "bench");
  {
    auto kg = kg::KnowledgeGraph::connect(url);
    if (!kg || !kg->ensure_event_schema()) return state.SkipWithError("cannot prepare the graph");
  }
  std::vector<double> first, next, bench_first, bench_next;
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
      auto reference = pgbench_pause_then_two(url, "fact worth keeping");
      if (reference.size() != 2) return state.SkipWithError("pgbench failed");
      bench_first.push_back(reference[0] * 1000);
      bench_next.push_back(reference[1] * 1000);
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
  state.counters["pgbench_first_p50_us"] = p50(bench_first);
  state.counters["pgbench_next_p50_us"] = p50(bench_next);
  state.counters["pgbench_first_over_next"] =
      p50(bench_next) > 0 ? p50(bench_first) / p50(bench_next) : 0;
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
