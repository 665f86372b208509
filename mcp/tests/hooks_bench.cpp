// Latency of the agent-facing paths on seeded graphs of 10,000 and 100,000 nodes (see
// seed_graph.sql): kg.query through the tool dispatcher, and the wall time of whole `ground`
// and `brief` processes, each with the database reachable, with its port closed, and behind
// a loopback listener that accepts and never answers. Needs ZINDO_TEST_PG_URL (run inside
// scripts/test's cluster or any PostgreSQL 15 with pgvector). p50 and p99 are reported as
// counters, in milliseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>

#include "core/tests/support/test_support.hpp"
#include "kg/embed.hpp"
#include "kg/lib.hpp"
#include "kg/recall.hpp"
#include "kg/search.hpp"
#include "mcp/tools.hpp"

#include "mcp/tests/cli_util.hpp"
#include "mcp/tests/loopback_util.hpp"

namespace zindo::mcp {
namespace {

using Clock = std::chrono::steady_clock;
enum Reach { kReachable = 0, kClosedPort = 1, kSilent = 2 };

// A migrated, seeded graph per size, made once per process; `document` other than the search
// copy gives one without it (kStored) or without the stored full-text column either
// (kBuilt), as graphs set up by older versions are.
const std::string* seeded(int64_t nodes, kg::SearchDocument document = kg::SearchDocument::kCopy) {
  static std::map<std::pair<int64_t, kg::SearchDocument>, std::string> urls;
  auto key = std::pair{nodes, document};
  if (auto it = urls.find(key); it != urls.end()) return &it->second;
  auto admin = zindo::testing::pg_admin_url();
  if (!admin) return nullptr;
  std::string url = zindo::testing::fresh_database(*admin, "bench");
  auto g = kg::KnowledgeGraph::connect(url);
  if (!g || !g->ensure_event_schema()) return nullptr;
  g->pool().close();
  auto sql =
      zindo::testing::read_file(std::filesystem::path(__FILE__).parent_path() / "seed_graph.sql");
  for (size_t at; (at = sql.find("{{NODES}}")) != std::string::npos;)
    sql.replace(at, 9, std::to_string(nodes));
  if (document == kg::SearchDocument::kBuilt) sql = "ALTER TABLE kg_node DROP COLUMN fts;\n" + sql;
  if (document != kg::SearchDocument::kCopy)
    sql = "DROP FUNCTION kg_node_search_sync() CASCADE;\nDROP TABLE kg_node_search;\n" + sql;
  if (auto err = zindo::testing::pg_exec(url, sql); !err.empty()) return nullptr;
  // Vacuumed, as autovacuum leaves a graph soon after it stops growing: otherwise plans and
  // costs change in the middle of a run, whenever autovacuum reaches the new tables.
  std::vector<const char*> tables = {"kg_node", "kg_edge"};
  if (document == kg::SearchDocument::kCopy) tables.push_back("kg_node_search");
  for (const char* table : tables)
    if (auto err = zindo::testing::pg_exec(url, std::string("VACUUM (ANALYZE) ") + table);
        !err.empty())
      return nullptr;
  return &urls.emplace(key, url).first->second;
}

std::string offline_url(Reach reach) {
  static testing::SilentServer silent;
  return testing::loopback_url(reach == kClosedPort ? testing::closed_port() : silent.port());
}

void report(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = ms.back();
}

const char* kQuestions[] = {
    "retry backoff",
    "How do I configure the docker compose file?",
    "what did we decide about the queue timeout deadline",
    "ache pol",  // no word matches: the label fallback
    "worktree merge review",
};

void BM_KgQuery(benchmark::State& state) {
  kg::embed::disable();
  auto reach = static_cast<Reach>(state.range(1));
  std::string url;
  if (reach == kReachable) {
    auto u = seeded(state.range(0));
    if (!u) return state.SkipWithError("no seeded graph (is ZINDO_TEST_PG_URL set?)");
    url = *u;
  } else {
    url = offline_url(reach);
  }
  auto g = kg::KnowledgeGraph::connect_lazy(url);
  if (!g) return state.SkipWithError(g.error().message.c_str());
  std::vector<double> ms;
  size_t i = 0;
  for (auto _ : state) {
    core::Json args{{"query", kQuestions[i++ % std::size(kQuestions)]}, {"workspace_id", "ws3"}};
    auto start = Clock::now();
    benchmark::DoNotOptimize(tools_call(*g, "kg.query", args));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  report(state, std::move(ms));
}

// The SQL text with the search filter's arguments written in as kg.query sends them for an
// unscoped question ($1 kind and $2 workspace none, $3 superseded hidden, $5 the default
// limit of ten) and $4 as pgbench's variable :word.
std::string with_filter_written_in(std::string sql) {
  for (auto [from, to] :
       {std::pair{"$1", "NULL"}, std::pair{"$2", "NULL"}, std::pair{"$3", "false"},
        std::pair{"$4", ":word"}, std::pair{"$5", "10"}})
    for (size_t at; (at = sql.find(from)) != std::string::npos;) sql.replace(at, 2, to);
  return sql;
}

// Per-transaction latencies in milliseconds of `count` runs of `script` by pgbench on one
// connection (extended protocol, as libpq's parameterised calls), read from its log.
std::vector<double> pgbench(const std::string& url, const std::string& script,
                            const std::string& word, int count) {
  zindo::testing::TempDir dir;
  zindo::testing::write_file(dir.path() / "script.sql", script);
  std::string command =
      "/usr/lib/postgresql/15/bin/pgbench -n -M extended -c 1 -t " + std::to_string(count) +
      " -D word=" + word + " -f " + (dir.path() / "script.sql").string() +
      " -l --log-prefix=" + (dir.path() / "tx").string() + " '" + url + "' >/dev/null 2>&1";
  std::vector<double> ms;
  if (std::system(command.c_str()) != 0) return ms;
  for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
    if (!f.path().filename().string().starts_with("tx")) continue;
    std::istringstream log(zindo::testing::read_file(f.path()));
    long client, tx, us;
    std::string rest;
    while (log >> client >> tx >> us && std::getline(log, rest)) ms.push_back(us / 1000.0);
  }
  return ms;
}

// A broad question, one common word of the seeded vocabulary ("cache" is in a quarter of the
// nodes, "queue" in more than half), through kg.query, beside its reference: the same two
// statements kg.query sends (the full-text match and the links of the ten nodes it found)
// run by pgbench on its own connection. The sides take turns in rounds of 20 calls. p50 and
// p99 of each side are reported. Argument `document` is where the graph keeps what a search
// reads: 0 nowhere (each candidate's document built again to rank it, as on graphs set up
// by the oldest versions), 1 kg_node's stored full-text column, 2 the narrow search copy,
// where "stored_pgbench" is a third side: pgbench on the same rows with the statements of 1.
void BM_KgQueryBroad(benchmark::State& state) {
  kg::embed::disable();
  constexpr kg::SearchDocument kDocuments[] = {
      kg::SearchDocument::kBuilt, kg::SearchDocument::kStored, kg::SearchDocument::kCopy};
  const kg::SearchDocument document = kDocuments[state.range(1)];
  auto u = seeded(state.range(0), document);
  if (!u) return state.SkipWithError("no seeded graph (is ZINDO_TEST_PG_URL set?)");
  const std::string word = state.range(2) == 0 ? "cache" : "queue";
  auto g = kg::KnowledgeGraph::connect_lazy(*u);
  if (!g) return state.SkipWithError(g.error().message.c_str());
  auto searched = kg::search_document(*g);
  if (!searched) return state.SkipWithError(searched.error().message.c_str());
  if (*searched != document) return state.SkipWithError("the graph searches another document");
  const std::string& match = kg::fts_statement(document);
  auto found = g->pool().exec(match, {nullptr, nullptr, "false", word, int64_t{10}});
  if (!found || found->size() == 0) return state.SkipWithError("the broad question found nothing");
  std::vector<std::string> ids;
  for (int i = 0; i < found->size(); ++i) ids.push_back(std::string(*(*found)[i].text("id")));
  std::string links(kg::kLinksSql);
  for (size_t at; (at = links.find("$1")) != std::string::npos;)
    links.replace(at, 2, "'" + kg::pg_array(ids) + "'");
  const std::string script = with_filter_written_in(match) + ";\n" + links + ";\n";
  // On the search copy's graph, whose kg_node keeps its stored column too, the statements a
  // graph without the copy is searched with take a third turn on the same rows.
  const bool copy = document == kg::SearchDocument::kCopy;
  const std::string on_stored =
      with_filter_written_in(kg::fts_statement(kg::SearchDocument::kStored)) + ";\n" + links +
      ";\n";
  // The two tables and their indexes outgrow the test cluster's shared buffers, so each side
  // finds some of its pages pushed out by the side before it: the first call of every round
  // reads them back and is not counted (on pgbench's side it is also a new session's first).
  constexpr int kRound = 20;
  auto run_pgbench = [&](const std::string& sql, std::vector<double>& into) {
    auto round = pgbench(*u, sql, word, kRound + 1);
    if (round.size() != kRound + 1) return false;
    into.insert(into.end(), round.begin() + 1, round.end());
    return true;
  };
  std::vector<double> tool, direct, stored;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tools_call(*g, "kg.query", core::Json{{"query", word}}));
    for (int i = 0; i < kRound; ++i) {
      auto start = Clock::now();
      benchmark::DoNotOptimize(tools_call(*g, "kg.query", core::Json{{"query", word}}));
      tool.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    if (!run_pgbench(script, direct)) return state.SkipWithError("pgbench failed");
    if (copy && !run_pgbench(on_stored, stored)) return state.SkipWithError("pgbench failed");
  }
  auto at = [](std::vector<double>& ms, double q) {
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
  };
  state.counters["query_p50_ms"] = at(tool, 0.5);
  state.counters["query_p99_ms"] = at(tool, 0.99);
  state.counters["pgbench_p50_ms"] = at(direct, 0.5);
  state.counters["pgbench_p99_ms"] = at(direct, 0.99);
  if (!copy) return;
  state.counters["stored_pgbench_p50_ms"] = at(stored, 0.5);
  state.counters["stored_pgbench_p99_ms"] = at(stored, 0.99);
}

void BM_HookProcess(benchmark::State& state) {
  bool ground = state.range(0) == 0;
  auto reach = static_cast<Reach>(state.range(2));
  std::string url;
  if (reach == kReachable) {
    auto u = seeded(state.range(1));
    if (!u) return state.SkipWithError("no seeded graph (is ZINDO_TEST_PG_URL set?)");
    url = *u;
  } else {
    url = offline_url(reach);
  }
  zindo::testing::TempDir home;
  testing::Env env{{"ZINDO_KG_URL", url},
                   {"ZINDO_WORKSPACE_ID", "ws3"},
                   {"ZINDO_PANE_ID", "bench"},
                   {"HOME", home.path().string()}};
  std::string input = R"({"prompt":"Why does src/mod3/file3.rs time out on retry backoff?"})";
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = Clock::now();
    auto r = testing::run_mcp({ground ? "ground" : "brief"}, env, ground ? input : "");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (r.status != 0) return state.SkipWithError("hook exited with a failure");
  }
  report(state, std::move(ms));
}

// Arguments: nodes, reach.
BENCHMARK(BM_KgQuery)
    ->ArgNames({"nodes", "reach"})
    ->Args({10'000, kReachable})
    ->Args({100'000, kReachable})
    ->Args({0, kClosedPort})
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KgQuery)
    ->ArgNames({"nodes", "reach"})
    ->Args({0, kSilent})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
// Arguments: nodes, document (0 built per row, 1 stored column, 2 search copy), word (0
// "cache", 1 "queue").
BENCHMARK(BM_KgQueryBroad)
    ->ArgNames({"nodes", "document", "word"})
    ->Args({100'000, 0, 0})
    ->Args({100'000, 1, 0})
    ->Args({100'000, 2, 0})
    ->Args({100'000, 1, 1})
    ->Args({100'000, 2, 1})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
// Arguments: hook (0 ground, 1 brief), nodes, reach.
BENCHMARK(BM_HookProcess)
    ->ArgNames({"hook", "nodes", "reach"})
    ->Args({0, 10'000, kReachable})
    ->Args({0, 100'000, kReachable})
    ->Args({1, 10'000, kReachable})
    ->Args({1, 100'000, kReachable})
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HookProcess)
    ->ArgNames({"hook", "nodes", "reach"})
    ->Args({0, 0, kClosedPort})
    ->Args({1, 0, kClosedPort})
    ->Args({0, 0, kSilent})
    ->Args({1, 0, kSilent})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zindo::mcp
