// The graph canvas's frame rate with 400 nodes while the view is zoomed every frame, beside
// the reference frame rate of the same window showing no canvas, measured in one run on the
// real program under Xvfb. Run by hand: build/frontend/zindo_frontend_bench.
#include <benchmark/benchmark.h>

#include "desktop/tests/graph_engine_support.hpp"
#include "frontend/tests/e2e_support.hpp"

namespace zindo {
namespace {

using namespace e2e;

// Frames painted in 2 s while a wheel event reaches `css` on every frame (none: no events).
constexpr const char* kMeasure =
    "new Promise(res => { const el = document.querySelector(%s); let n = 0; let zoom = 1;"
    " const t0 = performance.now(); const tick = t => {"
    "  if (el) { zoom = -zoom; el.dispatchEvent(new WheelEvent('wheel', {deltaY: 40 * zoom,"
    "   clientX: 300, clientY: 200, bubbles: true})); }"
    "  n++; if (t - t0 < 2000) requestAnimationFrame(tick); else res(n / ((t - t0) / 1000)); };"
    " requestAnimationFrame(tick); })";

std::string measure(const std::string& css) {
  std::string expr = kMeasure;
  expr.replace(expr.find("%s"), 2, css.empty() ? "'#nothing-here'" : Json(css).dump());
  return expr;
}

void GraphCanvasFrameRate(benchmark::State& state) {
  if (!have_display_tools()) return state.SkipWithError("Xvfb or WebKitWebDriver missing");
  testing::EngineDocker docker;
  App app;
  app.env.push_back("ZINDO_EMBED_HUB=http://127.0.0.1:1");
  if (!app.start()) return state.SkipWithError("the program did not start");
  Session& s = app.s();
  if (!s.invoke("graph_up").contains("ok")) return state.SkipWithError("graph_up failed");
  std::string url = testing::read_file(app.home / ".zindo" / "graph" / "runtime-url");
  testing::pg_exec(url,
                   "INSERT INTO kg_node (kind, label, workspace_id) SELECT (ARRAY['Decision',"
                   "'Attempt','Note','Interface'])[1 + g % 4], 'node ' || g, 'w' FROM "
                   "generate_series(1, 400) g");
  testing::pg_exec(url,
                   "INSERT INTO kg_edge (from_node_id, to_node_id, edge_type) SELECT id, nxt, "
                   "'RELATES_TO' FROM (SELECT id, lead(id) OVER (ORDER BY id) AS nxt FROM "
                   "kg_node) x WHERE nxt IS NOT NULL");
  double with_canvas = 0, reference = 0;
  for (auto _ : state) {
    s.click("[data-testid=view-panes]");
    reference = s.run(measure("")).value("ok", 0.0);
    s.click("[data-testid=view-graph]");
    wait_until([&] { return s.attr_of("[data-testid=graph-canvas]", "data-node-count") == "400"; });
    with_canvas = s.run(measure("[data-testid=graph-canvas] canvas")).value("ok", 0.0);
  }
  state.counters["fps_400_nodes"] = with_canvas;
  state.counters["fps_reference"] = reference;
  s.invoke("graph_down");
}

BENCHMARK(GraphCanvasFrameRate)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zindo
