// The diff view on a generated 3,000-file, 50 MB working diff, beside the same view on a 10-file
// diff, opened in turn in one run of the real program under Xvfb: the time from the click on a
// pane's diff control until the first file's diff is painted, and the frame rate while the
// files are scrolled; and the frame rate of the window with no view open, as the machine's own. Run
// by hand: build/frontend/zindo_frontend_bench --benchmark_filter=Diff.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "frontend/tests/e2e_support.hpp"

namespace zindo {
namespace {

using namespace e2e;

// A repository of `files` TypeScript files of `lines` lines each, committed, then every line
// rewritten: its working diff removes and adds each line. Answers the diff's size in bytes.
long make_repo(const fs::path& dir, int files, int lines) {
  fs::create_directories(dir / "src");
  auto write_all = [&](const char* kw) {
    for (int f = 0; f < files; f++) {
      char name[32];
      std::snprintf(name, sizeof name, "src/mod_%04d.ts", f);
      std::ofstream out(dir / name);
      for (int l = 0; l < lines; l++)
        out << kw << " value_" << f << "_" << l << " = compute(" << l
            << ", \"the quick brown fox\"); // line\n";
    }
  };
  write_all("const");
  std::string q = "'" + dir.string() + "'";
  if (std::system(("cd " + q + " && git init -q && git add -A && git -c user.name=b -c " +
                   "user.email=b@b commit -qm seed")
                      .c_str()) != 0)
    return -1;
  write_all("let");
  fs::path text = dir.string() + ".diff";
  if (std::system(("cd " + q + " && git diff HEAD > '" + text.string() + "'").c_str()) != 0)
    return -1;
  long size = static_cast<long>(fs::file_size(text));
  fs::remove(text);
  return size;
}

// Clicks the pane's diff control; resolves with the milliseconds until the first file's diff
// has been painted (the frame after it is in the page).
constexpr const char* kOpen =
    "new Promise((res, rej) => { const b = document.querySelector(%s); if (!b) return rej('no "
    "control'); const t0 = performance.now(); b.click(); const poll = () => {"
    " if (document.querySelector('[data-testid=diff-dialog] [data-testid=diff-file-body] "
    ".d2h-file-wrapper')) requestAnimationFrame(() => res(performance.now() - t0));"
    " else if (performance.now() - t0 > 240000) rej('not shown');"
    " else requestAnimationFrame(poll); }; requestAnimationFrame(poll); })";

// Frames painted in 3 s while the files scroll by 300 px a frame (back to the top at the end).
constexpr const char* kScroll =
    "new Promise(res => { const el = document.querySelector('[data-testid=diff-bodies]') ||"
    " document.createElement('div'); let n = 0; const t0 = performance.now(); const tick = t => {"
    "  el.scrollTop = el.scrollTop + el.clientHeight >= el.scrollHeight ? 0 : el.scrollTop + 300;"
    "  n++; if (t - t0 < 3000) requestAnimationFrame(tick); else res(n / ((t - t0) / 1000)); };"
    " requestAnimationFrame(tick); })";

struct Opened {
  std::vector<double> paint_ms, fps;
};

// The number a script answered, or -1 when it failed.
double number(const Json& answer) {
  return answer.is_object() && answer.contains("ok") && answer["ok"].is_number()
             ? answer["ok"].get<double>()
             : -1;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void DiffViewLargeAndSmall(benchmark::State& state) {
  if (!have_display_tools()) return state.SkipWithError("Xvfb or WebKitWebDriver missing");
  App app;
  fs::path bin = app.home / "agents";
  fs::create_directories(bin);
  testing::write_file(bin / "pi", "#!/bin/bash\nexec cat\n");
  ::chmod((bin / "pi").c_str(), 0755);
  testing::write_file(app.home / ".bash_profile", "export PATH=\"" + bin.string() + ":$PATH\"\n");
  fs::path big = app.tmp.path() / "big", small = app.tmp.path() / "small";
  long big_bytes = make_repo(big, 3000, 140);
  long small_bytes = make_repo(small, 10, 140);
  if (big_bytes < 50'000'000) return state.SkipWithError("the generated diff is too small");
  if (!app.start()) return state.SkipWithError("the program did not start");
  Session& s = app.s();
  s.call("POST", "/timeouts", {{"script", 300000}});
  Json ws = s.invoke("create_workspace", {{"name", "bench"}, {"repoPath", big.string()}});
  if (!ws.contains("ok")) return state.SkipWithError("no workspace");
  s.eval("localStorage.setItem('zindo.workspace', " + Json(ws["ok"]["id"]).dump() +
         "); location.reload(); return 1");
  if (!s.wait_for("[data-testid=spawn-form]", 30s)) return state.SkipWithError("no spawn form");
  if (s.wait_for("[data-testid=graph-onboarding-dismiss]", 10s))
    s.click("[data-testid=graph-onboarding-dismiss]");
  // One quiet pane in each folder.
  auto panes = [&] {
    return s.eval("return document.querySelectorAll('[data-testid=pane]').length").get<int>();
  };
  for (const fs::path& dir : {big, small}) {
    int before = panes();
    if (s.find("[data-testid=spawn-form]").empty()) {
      s.click("[data-testid=add-pane]");
      s.wait_for("[data-testid=spawn-form]");
    }
    s.eval(
        "const e = document.querySelector('[data-testid=spawn-agent]'); e.value = 'pi';"
        " e.dispatchEvent(new Event('change', {bubbles: true}));");
    s.type("[data-testid=spawn-cwd]", dir.string(), true);
    s.click("[data-testid=spawn-submit]");
    if (!wait_until([&] { return panes() > before; }, 30s))
      return state.SkipWithError(
          ("the pane did not start: " + s.text_of("[data-testid=pane-grid]").dump()).c_str());
  }
  Json ids = s.eval(
      "return [...document.querySelectorAll('[data-testid=pane]')].map(e => "
      "e.getAttribute('data-pane-id'))");
  if (!ids.is_array() || ids.size() < 2) return state.SkipWithError("two panes expected");

  auto open = [&](const std::string& id, Opened& into) {
    std::string css = "[data-pane-id='" + id + "'] [data-testid=open-diff]";
    std::string expr = kOpen;
    expr.replace(expr.find("%s"), 2, Json(css).dump());
    Json painted = s.run(expr);
    Json fps = s.run(kScroll);
    into.paint_ms.push_back(number(painted));
    into.fps.push_back(number(fps));
    s.click("[data-testid=diff-dialog-close]");
    wait_until([&] { return s.find("[data-testid=diff-dialog]").empty(); });
  };
  Opened large, ten;
  // The window's own frame rate with the same scrolling script and nothing to scroll.
  double window_fps = number(s.run(kScroll));
  for (auto _ : state) {
    // Interleaved, so that both see the same machine.
    for (int round = 0; round < 3; round++) {
      open(ids[1].get<std::string>(), ten);
      open(ids[0].get<std::string>(), large);
    }
  }
  state.counters["large_diff_mb"] = big_bytes / 1e6;
  state.counters["large_first_paint_ms"] = median(large.paint_ms);
  state.counters["large_scroll_fps"] = median(large.fps);
  state.counters["ten_diff_kb"] = small_bytes / 1e3;
  state.counters["ten_first_paint_ms"] = median(ten.paint_ms);
  state.counters["ten_scroll_fps"] = median(ten.fps);
  state.counters["window_fps"] = window_fps;
}

BENCHMARK(DiffViewLargeAndSmall)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zindo
