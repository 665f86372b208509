// Starting the local graph engine against the stand-in docker (a real PostgreSQL behind it):
// `up` from cold (a new volume: initialisation, provisioning, migration) and warm (a running
// engine: readiness probe and provisioning again), each beside its reference, the bare
// runtime work of the same start (compose up, then one readiness probe) without provisioning.
// Run by hand: build/desktop/zindo_desktop_bench --benchmark_filter=GraphUp.
#include <benchmark/benchmark.h>

#include "core/tests/support/test_support.hpp"
#include "desktop/graph_engine.hpp"
#include "desktop/tests/graph_engine_support.hpp"

namespace zindo::desktop::graph {
namespace {

testing::TempHome& home() {
  static testing::TempHome h;
  return h;
}

bool runtime_start() {
  std::string compose = (graph_dir() / "docker-compose.yml").string();
  auto up = docker({"compose", "-f", compose, "up", "-d"});
  auto ready = docker(
      {"exec", "zindo-graph-db", "pg_isready", "-h", "127.0.0.1", "-U", "zindo", "-d", "zindo_kg"});
  return up && up->status == 0 && ready && ready->status == 0;
}

void GraphUpCold(benchmark::State& state) {
  home();
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(graph_dir());
    {
      testing::EngineDocker docker;
      state.ResumeTiming();
      auto r = up();
      state.PauseTiming();
      if (!r) state.SkipWithError(r.error().message.c_str());
      (void)down();
    }
    state.ResumeTiming();
  }
}

void GraphUpColdReference(benchmark::State& state) {
  home();
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(graph_dir());
    {
      testing::EngineDocker docker;
      if (!materialize_infra()) state.SkipWithError("files");
      state.ResumeTiming();
      bool ok = runtime_start();
      state.PauseTiming();
      if (!ok) state.SkipWithError("the stand-in did not start");
      (void)down();
    }
    state.ResumeTiming();
  }
}

void GraphUpWarm(benchmark::State& state) {
  home();
  testing::EngineDocker docker;
  if (auto r = up(); !r) {
    state.SkipWithError(r.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    if (auto r = up(); !r) state.SkipWithError(r.error().message.c_str());
  }
  (void)down();
}

void GraphUpWarmReference(benchmark::State& state) {
  home();
  testing::EngineDocker docker;
  if (auto r = up(); !r) {
    state.SkipWithError(r.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    if (!runtime_start()) state.SkipWithError("the stand-in did not answer");
  }
  (void)down();
}

BENCHMARK(GraphUpCold)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(GraphUpColdReference)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(GraphUpWarm)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(GraphUpWarmReference)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zindo::desktop::graph
