// Terminal panes under load in the real window under Xvfb: eight panes each printing 50 MB at
// once, beside one pane alone, measured in one run. For each: the window's frame rate and the
// input echo latency of a quiet pane while the flood runs, and the time until every byte is
// shown; and the window's memory with eight idle live panes beside the empty window. Run by
// hand: build/frontend/zindo_frontend_bench --benchmark_filter=Panes.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "frontend/tests/e2e_support.hpp"

namespace zindo {
namespace {

using namespace e2e;

constexpr long kFloodBytes = 50'000'000;

// Resident memory of the web content processes (where the page's terminals live), in KiB.
long web_memory_kib() {
  long total = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string comm = testing::read_file(e.path() / "comm");
    if (!comm.starts_with("WebKitWebProces")) continue;
    std::ifstream in(e.path() / "status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VmRSS:")) total += std::stol(line.substr(6));
  }
  return total;
}

struct Flood {
  double fps = 0, echo_p50 = 0, echo_p99 = 0, seconds = 0;
};

class Bench {
 public:
  bool start() {
    fs::path bin = app.home / "agents";
    fs::create_directories(bin);
    // pi: a quiet shell that echoes; opencode: prints 50 MB of lines for every line it reads.
    testing::write_file(bin / "pi",
                        "#!/bin/bash\nexport PS1='$ '\nexec bash --norc --noprofile -i\n");
    testing::write_file(bin / "opencode",
                        "#!/bin/bash\nstty -echo\nwhile read -r go; do yes "
                        "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxy"
                        " | head -c " +
                            std::to_string(kFloodBytes) + "; done\n");
    ::chmod((bin / "pi").c_str(), 0755);
    ::chmod((bin / "opencode").c_str(), 0755);
    testing::write_file(app.home / ".bash_profile", "export PATH=\"" + bin.string() + ":$PATH\"\n");
    repo = app.tmp.path() / "repo";
    fs::create_directories(repo);
    if (std::system(("git init -q " + repo.string()).c_str()) != 0) return false;
    if (!app.start()) return false;
    Json ws = app.s().invoke("create_workspace", {{"name", "bench"}, {"repoPath", repo.string()}});
    if (!ws.contains("ok")) return false;
    workspace = ws["ok"]["id"];
    // The page opens the workspace it finds remembered.
    app.s().eval("localStorage.setItem('zindo.workspace', " + Json(workspace).dump() +
                 "); location.reload(); return 1");
    if (!app.s().wait_for("[data-testid=spawn-form]", 30s)) return false;
    // The first-run offer of the graph sits over a corner of the grid.
    if (app.s().wait_for("[data-testid=graph-onboarding-dismiss]", 10s))
      app.s().click("[data-testid=graph-onboarding-dismiss]");
    return true;
  }

  // Starts one agent through the page's own store, as the spawn form does.
  std::string spawn(const std::string& cmd) {
    std::set<std::string> before = panes();
    if (app.s().find("[data-testid=spawn-form]").empty()) {
      app.s().click("[data-testid=add-pane]");
      app.s().wait_for("[data-testid=spawn-form]");
    }
    // A native pop-up list is out of the driver's reach: the choice is made as the list would.
    app.s().eval("const e = document.querySelector('[data-testid=spawn-agent]'); e.value = " +
                 Json(cmd).dump() + "; e.dispatchEvent(new Event('change', {bubbles: true}));");
    wait_until([&] {
      if (panes().size() > before.size() ||
          app.s().attr_of("[data-testid=spawn-form]", "data-busy") == "true")
        return true;
      app.s().click("[data-testid=spawn-submit]");
      return false;
    });
    std::string id;
    wait_until([&] {
      for (const auto& p : panes())
        if (!before.contains(p)) id = p;
      return !id.empty();
    });
    return id;
  }

  std::set<std::string> panes() {
    Json ids = app.s().eval(
        "return [...document.querySelectorAll('[data-testid=pane][data-phase=live]')]"
        ".map(e => e.getAttribute('data-pane-id'))");
    std::set<std::string> out;
    if (ids.is_array())
      for (const auto& i : ids) out.insert(i.get<std::string>());
    return out;
  }

  // Floods the given panes at once, measuring frames and echo in `quiet` meanwhile.
  Flood flood(const std::vector<std::string>& ids, const std::string& quiet) {
    Flood out;
    std::string list = Json(ids).dump();
    std::string script =
        "(async () => { const ids = " + list + "; const quiet = " + Json(quiet).dump() +
        ";"
        " const inv = (c, a) => window.__ZINDO__.invoke(c, a);"
        " const term = id => "
        "document.querySelector(`[data-testid=terminal][data-pane-id='${id}']`);"
        " const base = Object.fromEntries(ids.map(id => [id, Number(term(id).dataset.bytes)]));"
        " const t0 = performance.now();"
        " await Promise.all(ids.map(id => inv('send_input', {paneId: id, data: [103, 10]})));"
        " let frames = 0, f0 = performance.now(), f1 = f0; let flooding = true;"
        " const tick = t => { frames++; f1 = t; if (flooding) requestAnimationFrame(tick); };"
        " requestAnimationFrame(tick);"
        " const echoes = []; const q = term(quiet);"
        " const echo = () => new Promise(res => { const before = q.dataset.bytes; const s = "
        "performance.now();"
        "  const obs = new MutationObserver(() => { if (q.dataset.bytes !== before) {"
        "   obs.disconnect(); res(performance.now() - s); } });"
        "  obs.observe(q, {attributes: true}); inv('send_input', {paneId: quiet, data: [120]});"
        "  setTimeout(() => { obs.disconnect(); res(5000); }, 5000); });"
        " const done = () => ids.every(id => Number(term(id).dataset.bytes) - base[id] >= " +
        std::to_string(kFloodBytes) +
        ");"
        " while (!done()) { echoes.push(await echo()); await new Promise(r => setTimeout(r, 20)); }"
        " const seconds = (performance.now() - t0) / 1000; flooding = false;"
        " echoes.sort((a, b) => a - b);"
        " const pct = p => echoes.length ? echoes[Math.min(echoes.length - 1, Math.floor(p * "
        "echoes.length))] : 0;"
        " return {fps: frames / ((f1 - f0) / 1000), p50: pct(0.5), p99: pct(0.99), seconds}; })()";
    // Run in the page on its own: a WebDriver call would time out before a long flood ends.
    app.s().eval(
        "window.__flood = null; " + script +
        ".then(v => window.__flood = v, e => window.__flood = {error: String(e)}); return 1");
    Json v;
    wait_until([&] { return (v = app.s().eval("return window.__flood")).is_object(); }, 900s);
    if (!v.is_object() || v.contains("error")) {
      std::cerr << v.dump() << "\n";
      return out;
    }
    out.fps = v.value("fps", 0.0);
    out.echo_p50 = v.value("p50", 0.0);
    out.echo_p99 = v.value("p99", 0.0);
    out.seconds = v.value("seconds", 0.0);
    return out;
  }

  App app;
  fs::path repo;
  std::string workspace;
};

void PanesFlood(benchmark::State& state) {
  if (!have_display_tools()) return state.SkipWithError("Xvfb or WebKitWebDriver missing");
  Bench b;
  if (!b.start()) return state.SkipWithError("the program did not start");
  long empty_kib = web_memory_kib();
  std::vector<std::string> flooders;
  for (int i = 0; i < 8; ++i) flooders.push_back(b.spawn("opencode"));
  wait_until([&] { return b.panes().size() == 8; }, 60s);
  long eight_kib = web_memory_kib();
  std::string quiet = b.spawn("pi");
  Flood one, eight;
  for (auto _ : state) {
    one = b.flood({flooders[0]}, quiet);
    eight = b.flood(flooders, quiet);
  }
  state.counters["one_fps"] = one.fps;
  state.counters["one_echo_p50_ms"] = one.echo_p50;
  state.counters["one_echo_p99_ms"] = one.echo_p99;
  state.counters["one_all_shown_s"] = one.seconds;
  state.counters["eight_fps"] = eight.fps;
  state.counters["eight_echo_p50_ms"] = eight.echo_p50;
  state.counters["eight_echo_p99_ms"] = eight.echo_p99;
  state.counters["eight_all_shown_s"] = eight.seconds;
  state.counters["empty_window_mib"] = empty_kib / 1024.0;
  state.counters["eight_idle_panes_mib"] = eight_kib / 1024.0;
}

BENCHMARK(PanesFlood)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zindo
