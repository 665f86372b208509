// Terminal panes under load in the real window under Xvfb: eight panes each printing 50 MB at
// once beside a quiet ninth, and one pane alone, each measured against its reference in the
// same run, the two sides taking turns: a bare WebKitGTK page (the engine's own MiniBrowser)
// with the same xterm.js build, terminals of the same size and a page of the same size, fed
// the same bytes as fast as it takes them. For each: the window's frame rate, the quiet
// terminal's echo latency while the flood runs (real keys pressed on the display, a character
// and its erasure in turn, each timed to the first change of that terminal's pixels on the
// screen), the time until every byte the terminals were sent (carriage returns included) has
// been parsed, and the CPU time the page's processes spent meanwhile, with how much of the main
// thread's went to script in timer tasks and frame callbacks (each run is printed on its own line
// with the machine's load); and the window's memory with eight idle live panes beside the empty
// window. In the window the key goes to the quiet pane's shell, which echoes it; in the bare
// page the terminal echoes it itself. The echo is also measured with no flood, on both sides:
// the floor of the engine's way from a key to the screen. Run by hand:
// build/frontend/zindo_frontend_bench --benchmark_filter=Panes; with ZINDO_BENCH_DESKTOP
// naming another build of the program (beside its pane supervisor), that one is measured.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "frontend/tests/e2e_support.hpp"

// Last: Xlib's macros would clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace zindo {
namespace {

using namespace e2e;

constexpr long kFloodBytes = 50'000'000;
constexpr const char* kFloodLine =
    "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxy";
constexpr const char* kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
constexpr int kRounds = 2;

// What a terminal receives of a flood: its bytes, each newline made CR LF by the pty.
long flood_terminal_bytes() {
  const long line = static_cast<long>(std::string(kFloodLine).size()) + 1;
  return kFloodBytes + kFloodBytes / line;
}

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

// CPU seconds used so far by this bench's descendants named `comm` (all their threads), and
// by their main threads alone: the work a flood cost, beside the time it took.
struct Cpu {
  double all = 0, main = 0;
};
Cpu cpu_of(const std::string& comm) {
  std::map<int, int> parent;
  std::map<int, std::string> name;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string d = e.path().filename();
    if (d.empty() || !std::isdigit(static_cast<unsigned char>(d[0]))) continue;
    std::string st = testing::read_file(e.path() / "stat");
    auto open = st.find('('), close = st.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int pid = std::atoi(d.c_str());
    name[pid] = st.substr(open + 1, close - open - 1);
    std::istringstream in(st.substr(close + 2));
    std::string state;
    in >> state >> parent[pid];
  }
  // Fields 14 and 15 of a stat line: user and system time, in clock ticks.
  auto seconds = [](const fs::path& stat) {
    std::string st = testing::read_file(stat);
    auto close = st.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream in(st.substr(close + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; i <= 15 && in >> f; ++i)
      if (i >= 14) ticks += std::atof(f.c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  };
  Cpu out;
  const int self = ::getpid();
  for (const auto& [pid, n] : name) {
    if (n != comm) continue;
    bool mine = false;
    for (int p = parent[pid], k = 0; p > 1 && k < 16 && !mine; p = parent[p], ++k) mine = p == self;
    if (!mine) continue;
    fs::path dir = fs::path("/proc") / std::to_string(pid);
    out.all += seconds(dir / "stat");
    out.main += seconds(dir / "task" / std::to_string(pid) / "stat");
  }
  return out;
}

double epoch_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// The screen as Xvfb keeps it in its file (XWD: a header, a colour map, then the pixels),
// mapped, so that it is read as it is drawn.
class Framebuffer {
 public:
  ~Framebuffer() {
    if (base_) ::munmap(const_cast<unsigned char*>(base_), size_);
  }
  bool open(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return false;
    struct stat st {};
    void* p = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && st.st_size > 100)
      p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return false;
    base_ = static_cast<const unsigned char*>(p);
    size_ = static_cast<std::size_t>(st.st_size);
    auto field = [&](int i) {
      const unsigned char* f = base_ + 4 * i;
      return std::uint32_t{f[0]} << 24 | std::uint32_t{f[1]} << 16 | std::uint32_t{f[2]} << 8 |
             f[3];
    };
    // header size, width, height, byte order, bits per pixel, bytes per line, the colour
    // masks and the colour map's entries (12 bytes each).
    width_ = static_cast<int>(field(4));
    height_ = static_cast<int>(field(5));
    line_ = field(12);
    offset_ = std::size_t{field(0)} + std::size_t{field(19)} * 12;
    return field(7) == 0 && field(11) == 32 && field(14) == 0xFF0000 && field(16) == 0xFF &&
           offset_ + std::size_t{line_} * height_ <= size_;
  }
  int width() const { return width_; }
  int height() const { return height_; }
  const unsigned char* row(int y) const { return base_ + offset_ + std::size_t{line_} * y; }
  // 0xRRGGBB
  std::uint32_t pixel(int x, int y) const {
    std::uint32_t v;
    std::memcpy(&v, row(y) + 4 * x, 4);
    return v & 0xFFFFFF;
  }

 private:
  const unsigned char* base_ = nullptr;
  std::size_t size_ = 0, offset_ = 0;
  std::uint32_t line_ = 0;
  int width_ = 0, height_ = 0;
};

// Echo as a person sees it: a key pressed on the display (XTest, as the keyboard would),
// timed to the first change of the quiet terminal's pixels on the screen, then the next key
// once the terminal has been still for a moment. The terminal is found on the screen by a
// mark the page draws over its corner.
class Echo {
 public:
  ~Echo() {
    stop();
    if (x_) XCloseDisplay(x_);
  }
  // `window`: a regular expression for the title of the window with the terminal; `terminal`:
  // a script expression for the terminal's element, whose text area gets the page's focus.
  bool open(App& app, const std::string& window, const std::string& terminal) {
    if (!fb_.open(app.fbdir / "Xvfb_screen0")) return fail("Xvfb's screen file is not readable");
    x_ = XOpenDisplay((":" + app.display).c_str());
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!x_ || !XTestQueryExtension(x_, &ev, &err, &major, &minor))
      return fail("the display has no XTest");
    keys_[0] = XKeysymToKeycode(x_, XStringToKeysym("x"));
    keys_[1] = XKeysymToKeycode(x_, XStringToKeysym("BackSpace"));
    std::string cmd = "DISPLAY=:" + app.display + " xdotool search --onlyvisible --name '" +
                      window + "' windowfocus --sync 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return fail("the window did not take the keyboard");
    Json r = app.s().eval(
        "const t = " + terminal +
        "; t.querySelector('textarea').focus();"
        " const r = t.querySelector('.xterm-screen').getBoundingClientRect();"
        " const m = document.createElement('div'); m.id = 'echo-mark';"
        " m.style.cssText = `position:fixed;z-index:2147483647;left:${Math.round(r.left)}px;"
        "top:${Math.round(r.top)}px;width:24px;height:24px;background:#ff00ff`;"
        " document.body.appendChild(m);"
        " return [r.left, r.top, r.width, r.height].map(Math.round)");
    if (!r.is_array() || r.size() != 4) return fail("the terminal is not in the page");
    int sx = -1, sy = -1;
    wait_until([&] { return find_mark(sx, sy); }, 10s);
    app.s().eval("document.getElementById('echo-mark').remove(); return 1");
    if (sx < 0) return fail("the terminal was not found on the screen");
    x0_ = sx;
    y0_ = sy;
    w_ = std::min(r[2].get<int>(), fb_.width() - x0_);
    h_ = std::min(r[3].get<int>(), fb_.height() - y0_);
    // Once the mark has gone, each key must show; what the terminal then shows is what every
    // later press of that key ends in.
    std::this_thread::sleep_for(200ms);
    for (auto& after : after_) {
      double latency = press_and_wait();
      if (latency < 0 || latency >= 5000) return fail("a key typed showed nothing");
      settle(nullptr);
      after = shot();
    }
    // Where the two differ is where an echo shows.
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x)
        if (!alike(&after_[0][(std::size_t(y) * w_ + x) * 4],
                   &after_[1][(std::size_t(y) * w_ + x) * 4])) {
          cx0_ = std::min(cx0_, x);
          cx1_ = std::max(cx1_, x + 1);
          cy0_ = std::min(cy0_, y);
          cy1_ = std::max(cy1_, y + 1);
        }
    if (cx0_ >= cx1_) return fail("the two keys showed the same");
    return w_ > 0 && h_ > 0;
  }

  void start() {
    stop();
    samples_.clear();
    stopping_ = false;
    thread_ = std::thread([this] {
      std::minstd_rand rng(presses_);
      std::uniform_int_distribution<int> jitter(0, 16'667);
      while (!stopping_) {
        double t0 = epoch_ms();
        const auto& after = after_[presses_ % 2];
        double latency = press_and_wait();
        if (latency < 0) break;
        samples_.push_back({t0, latency});
        settle(&after);
        // Keys come at any moment of the engine's frame, as a person's do: an echo that just
        // misses a frame waits for the next, and a fixed rhythm would always hit or miss.
        std::this_thread::sleep_for(std::chrono::microseconds(jitter(rng)));
      }
    });
  }
  // The echoes of keys pressed in [from, to) (milliseconds since the epoch), sorted.
  std::vector<double> stop(double from = 0, double to = 1e300) {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    std::vector<double> out;
    for (auto [t0, latency] : samples_)
      if (t0 >= from && t0 < to) out.push_back(latency);
    std::sort(out.begin(), out.end());
    return out;
  }
  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& why) {
    error_ = why;
    return false;
  }
  bool find_mark(int& sx, int& sy) const {
    constexpr std::uint32_t kMark = 0xFF00FF;
    for (int y = 1; y + 24 <= fb_.height(); ++y)
      for (int x = 1; x + 24 <= fb_.width(); ++x)
        if (fb_.pixel(x, y) == kMark && fb_.pixel(x - 1, y) != kMark &&
            fb_.pixel(x, y - 1) != kMark && fb_.pixel(x + 23, y + 23) == kMark) {
          sx = x;
          sy = y;
          return true;
        }
    return false;
  }
  std::vector<unsigned char> shot() const {
    std::vector<unsigned char> out(std::size_t(w_) * 4 * h_);
    for (int y = 0; y < h_; ++y)
      std::memcpy(out.data() + std::size_t(w_) * 4 * y, fb_.row(y0_ + y) + 4 * x0_, w_ * 4);
    return out;
  }
  bool differs(const std::vector<unsigned char>& before) const {
    for (int y = 0; y < h_; ++y)
      if (std::memcmp(before.data() + std::size_t(w_) * 4 * y, fb_.row(y0_ + y) + 4 * x0_,
                      w_ * 4) != 0)
        return true;
    return false;
  }
  // Two pixels of two screens of the terminal look alike: the same but for the small shifts
  // of antialiasing that the same text drawn again can show.
  static bool alike(const unsigned char* a, const unsigned char* b) {
    for (int c = 0; c < 3; ++c)
      if (std::abs(int(a[c]) - int(b[c])) > 64) return false;
    return true;
  }
  // The screen shows, where an echo goes, what `after` shows there (read in place, as
  // `differs` does, since it is polled while the page is measured).
  bool shows(const std::vector<unsigned char>& after) const {
    for (int y = cy0_; y < cy1_; ++y)
      for (int x = cx0_; x < cx1_; ++x)
        if (!alike(fb_.row(y0_ + y) + 4 * (x0_ + x), &after[(std::size_t(y) * w_ + x) * 4]))
          return false;
    return true;
  }
  // Milliseconds from the key to the first changed pixel (5000: none in 5 s; -1: stopped).
  double press_and_wait() {
    auto before = shot();
    double t0 = epoch_ms();
    // A character and its erasure in turn: each echo changes one cell, and the line never
    // grows to wrap or scroll the screen, which would change many rows at once and bring the
    // last key's echo in after the next key.
    const KeyCode key = keys_[presses_++ % 2];
    XTestFakeKeyEvent(x_, key, True, CurrentTime);
    XTestFakeKeyEvent(x_, key, False, CurrentTime);
    XFlush(x_);
    for (;;) {
      if (differs(before)) return epoch_ms() - t0;
      if (epoch_ms() - t0 >= 5000) return 5000;
      if (stopping_) return -1;
      std::this_thread::sleep_for(250us);
    }
  }
  // An echo may reach the screen in more than one frame, further apart under load than any
  // fixed wait: the next key waits until the terminal shows what this key ends in (`done`,
  // once known) and has not changed for 30 ms (at most a second), so that no part of this
  // echo is taken for the next one's.
  void settle(const std::vector<unsigned char>* done) {
    double t0 = epoch_ms();
    while (done && !stopping_ && epoch_ms() - t0 < 1000 && !shows(*done))
      std::this_thread::sleep_for(250us);
    double still = epoch_ms();
    auto last = shot();
    while (!stopping_ && epoch_ms() - t0 < 1000) {
      std::this_thread::sleep_for(2ms);
      if (differs(last)) {
        last = shot();
        still = epoch_ms();
      } else if (epoch_ms() - still >= 30) {
        return;
      }
    }
  }

  Framebuffer fb_;
  Display* x_ = nullptr;
  KeyCode keys_[2] = {0, 0};
  std::vector<unsigned char> after_[2];  // the terminal after each key, once settled
  int cx0_ = 1 << 30, cx1_ = 0, cy0_ = 1 << 30, cy1_ = 0;  // where they differ
  unsigned presses_ = 0;
  int x0_ = 0, y0_ = 0, w_ = 0, h_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
  std::vector<std::pair<double, double>> samples_;
  std::string error_;
};

struct Flood {
  double fps = 0, echo_p50 = 0, echo_p99 = 0, seconds = 0;
  bool whole = false;  // every flooded terminal parsed exactly the bytes it was sent
  Cpu web;             // what the web content processes spent meanwhile
  // Seconds of script in the page's timer tasks (xterm.js parsing) and frame callbacks.
  double timer_script = 0, frame_script = 0;
  double desktop = 0;  // and the desktop's own process
};

// The part of a flood's measuring script both sides share. It expects `ids`, `target`, `least`
// (milliseconds it lasts at least: with no floods, how long the idle terminal is typed into),
// `bytesOf(id)` (bytes the terminal has parsed) and `start()` (starts the floods; a promise),
// and ends with the result, with when the floods began and ended (milliseconds since the
// epoch), so that only the echoes of keys pressed meanwhile count.
//
// Where the page's main thread went is told in part: the script time of the tasks its timers
// ran (where xterm.js parses what it was given) and of its animation frame callbacks (where it
// draws), both sides counted alike. The page's clock counts whole milliseconds, which averages
// out over the thousands of tasks of a flood.
constexpr const char* kMeasure = R"JS(
  if (!window.__scriptTime) {
    const spent = window.__scriptTime = {timers: 0, frames: 0};
    const timed = (key, fn) => (...a) => {
      const t = performance.now();
      try { return fn(...a); } finally { spent[key] += performance.now() - t; }
    };
    const raf = window.requestAnimationFrame.bind(window);
    const setTimer = window.setTimeout.bind(window);
    window.requestAnimationFrame = (cb) => raf(timed("frames", cb));
    window.setTimeout = (cb, ms, ...a) =>
        typeof cb === "function" ? setTimer(timed("timers", cb), ms, ...a) : setTimer(cb, ms, ...a);
  }
  const spent = window.__scriptTime;
  spent.timers = spent.frames = 0;
  const base = Object.fromEntries(ids.map((id) => [id, bytesOf(id)]));
  const t0 = performance.now();
  await start();
  const begin = performance.timeOrigin + performance.now();
  let frames = 0, f0 = performance.now(), f1 = f0, flooding = true;
  const tick = (t) => { frames++; f1 = t; if (flooding) requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  const done = () => ids.every((id) => bytesOf(id) - base[id] >= target);
  while (!done() || performance.now() - t0 < least) await new Promise((r) => setTimeout(r, 20));
  const seconds = (performance.now() - t0) / 1000; flooding = false;
  const whole = ids.every((id) => bytesOf(id) - base[id] === target);
  return {fps: frames / ((f1 - f0) / 1000), seconds, whole, begin,
          end: performance.timeOrigin + performance.now(),
          timers: spent.timers / 1000, frames: spent.frames / 1000};
)JS";

// Runs a measuring script in the page on its own (a WebDriver call would time out before a
// long flood ends) and reads its result.
// Keys are pressed into the quiet terminal (`echo`) all the while.
Flood run_flood(Session& s, Echo& echo, const std::string& setup, const std::string& name,
                int least_ms) {
  Flood out;
  const Cpu web0 = cpu_of("WebKitWebProces");
  const double desktop0 = cpu_of("zindo-desktop").all;
  std::string script =
      "(async () => { const least = " + std::to_string(least_ms) + ";" + setup + kMeasure + "})()";
  echo.start();
  s.eval("window.__flood = null; " + script +
         ".then(v => window.__flood = v, e => window.__flood = {error: String(e)}); return 1");
  Json v;
  wait_until([&] { return (v = s.eval("return window.__flood")).is_object(); }, 900s);
  if (!v.is_object() || v.contains("error")) {
    echo.stop();
    std::cerr << v.dump() << "\n";
    return out;
  }
  std::vector<double> echoes = echo.stop(v.value("begin", 0.0), v.value("end", 0.0));
  auto pct = [&](double p) {
    if (echoes.empty()) return 0.0;
    return echoes[std::min(echoes.size() - 1, static_cast<std::size_t>(p * echoes.size()))];
  };
  out.fps = v.value("fps", 0.0);
  out.echo_p50 = pct(0.5);
  out.echo_p99 = pct(0.99);
  out.seconds = v.value("seconds", 0.0);
  out.whole = v.value("whole", false);
  out.timer_script = v.value("timers", 0.0);
  out.frame_script = v.value("frames", 0.0);
  const Cpu web1 = cpu_of("WebKitWebProces");
  out.web = {web1.all - web0.all, web1.main - web0.main};
  out.desktop = cpu_of("zindo-desktop").all - desktop0;
  // Every run on its own line, with the machine's load: the counters only give averages.
  std::cerr << name << ": " << out.seconds << " s, echo p50/p99 " << out.echo_p50 << "/"
            << out.echo_p99 << " ms (" << echoes.size() << " keys), " << out.fps
            << " fps, every byte " << out.whole << "; CPU s: web " << out.web.all
            << " (main thread " << out.web.main << ": script in timers " << out.timer_script
            << ", in frames " << out.frame_script << "), desktop " << out.desktop << "; load "
            << testing::read_file("/proc/loadavg");
  return out;
}

// The reference: nine bare xterm.js terminals of the panes' size in MiniBrowser, its page as
// large as the window's, since every frame composites the whole page.
class Bare {
 public:
  bool start(fs::path xterm_dir, int rows, int cols, const Json& page_size) {
    fs::path page = app.tmp.path() / "bare.html";
    testing::write_file(page,
                        "<!doctype html><html><head><meta charset='utf-8'>"
                        "<link rel='stylesheet' href='file://" +
                            (xterm_dir / "css/xterm.css").string() + "'><script src='file://" +
                            (xterm_dir / "lib/xterm.js").string() +
                            "'></script><title>bare xterm</title>"
                            "<style>body{margin:0;background:#121212}"
                            "#grid{display:grid;grid-template-columns:repeat(3,auto)}"
                            "</style></head><body><div id='grid'></div></body></html>");
    app.binary = kMiniBrowser;
    app.fbdir = app.tmp.path();
    if (!app.start({"--automation"})) return false;
    app.s().call("POST", "/url", {{"url", "file://" + page.string()}});
    // The window is sized so that its page is: what lies around the page (a toolbar) stays.
    const char* inner = "return [innerWidth, innerHeight]";
    Json rect = app.s().call("GET", "/window/rect");
    Json now = app.s().eval(inner);
    auto is_size = [](const Json& v) {
      return v.is_array() && v.size() == 2 && v[0].is_number_integer() && v[1].is_number_integer();
    };
    if (rect.is_object() && is_size(now) && is_size(page_size)) {
      app.s().call(
          "POST", "/window/rect",
          {{"width", rect.value("width", 0) + page_size[0].get<int>() - now[0].get<int>()},
           {"height", rect.value("height", 0) + page_size[1].get<int>() - now[1].get<int>()}});
    }
    wait_until([&] { return app.s().eval(inner) == page_size; }, 10s);
    std::cerr << "page: window " << page_size.dump() << ", reference " << app.s().eval(inner).dump()
              << "\n";
    Json made = app.s().eval(
        "const grid = document.getElementById('grid'); window.terms = [];"
        "for (let i = 0; i < 9; i++) { const el = document.createElement('div'); "
        "grid.appendChild(el); const t = new Terminal({scrollback: 5000, rows: " +
        std::to_string(rows) + ", cols: " + std::to_string(cols) +
        ", fontFamily: \"'DejaVu Sans Mono', 'Noto Sans Symbols 2', monospace\", fontSize: 13,"
        " theme: {background: '#121212'}, scrollOnEraseInDisplay: true}); t.open(el);"
        " t.parsed = 0; terms.push(t); }"
        // The quiet terminal echoes what is typed into it, as fast as a terminal can, and a
        // backspace as a shell's line editor does.
        " terms[8].onData((d) => terms[8].write(d === '\\x7f' ? '\\b \\b' : d));"
        " return terms.length");
    return made == 9 && echo.open(app, "bare xterm", "document.getElementById('grid').children[8]");
  }

  // Floods the first `n` terminals with the panes' bytes as fast as they take them, for at
  // least `least_ms`.
  Flood flood(int n, int least_ms = 0) {
    std::string setup =
        "const ids = [...Array(" + std::to_string(n) +
        ").keys()];"
        " const target = " +
        std::to_string(flood_terminal_bytes()) + "; const lineText = " + Json(kFloodLine).dump() +
        ";"
        " const bytesOf = (i) => terms[i].parsed;"
        " const put = (i, data) => new Promise((r) => terms[i].write(data, () => {"
        "  terms[i].parsed += data.length; r(); }));"
        " const enc = new TextEncoder();"
        " const line = enc.encode(lineText + '\\r\\n'); const raw = lineText.length + 1;"
        " const perChunk = 14000; const chunk = new Uint8Array(line.length * perChunk);"
        " for (let k = 0; k < perChunk; k++) chunk.set(line, k * line.length);"
        " const full = Math.floor(" +
        std::to_string(kFloodBytes) + " / raw); const rest = enc.encode(lineText.slice(0, " +
        std::to_string(kFloodBytes) +
        " % raw));"
        " const feed = async (i) => { let left = full; const pending = [];"
        "  while (left > 0) { const k = Math.min(left, perChunk); left -= k;"
        "   pending.push(put(i, k === perChunk ? chunk : chunk.subarray(0, k * line.length)));"
        "   if (pending.length >= 2) await pending.shift(); }"
        "  pending.push(put(i, rest)); await Promise.all(pending); };"
        " const start = async () => { ids.forEach((i) => feed(i)); };";
    return run_flood(app.s(), echo, setup,
                     n == 0   ? "bare_idle"
                     : n == 1 ? "bare_one"
                              : "bare_eight",
                     least_ms);
  }

  App app;
  Echo echo;
};

class Bench {
 public:
  bool start() {
    fs::path bin = app.home / "agents";
    fs::create_directories(bin);
    // pi: a quiet shell that echoes; opencode: prints 50 MB of lines for every line it reads.
    testing::write_file(bin / "pi",
                        "#!/bin/bash\nexport PS1='$ '\nexec bash --norc --noprofile -i\n");
    testing::write_file(bin / "opencode", "#!/bin/bash\nstty -echo\nwhile read -r go; do yes " +
                                              std::string(kFloodLine) + " | head -c " +
                                              std::to_string(kFloodBytes) + "; done\n");
    ::chmod((bin / "pi").c_str(), 0755);
    ::chmod((bin / "opencode").c_str(), 0755);
    testing::write_file(app.home / ".bash_profile", "export PATH=\"" + bin.string() + ":$PATH\"\n");
    // Another build of the program (an earlier one, to compare with) may stand in.
    if (const char* other = std::getenv("ZINDO_BENCH_DESKTOP")) app.binary = other;
    repo = app.tmp.path() / "repo";
    fs::create_directories(repo);
    if (std::system(("git init -q " + repo.string()).c_str()) != 0) return false;
    app.fbdir = app.tmp.path();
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

  // The element of a pane's terminal, as a script expression.
  static std::string terminal(const std::string& id) {
    return "document.querySelector(`[data-testid=terminal][data-pane-id='" + id + "']`)";
  }

  // Floods the given panes at once, with keys pressed into the quiet pane (`echo`) meanwhile,
  // for at least `least_ms`.
  Flood flood(const std::vector<std::string>& ids, int least_ms = 0) {
    std::string setup = "const ids = " + Json(ids).dump() +
                        "; const target = " + std::to_string(flood_terminal_bytes()) +
                        ";"
                        " const inv = (c, a) => window.__ZINDO__.invoke(c, a);"
                        " const terms = Object.fromEntries(ids.map((id) => [id, "
                        "document.querySelector(`[data-testid=terminal][data-pane-id='${id}']`)]));"
                        // The view counts what its terminal parsed, in the task that parsed it.
                        " const bytesOf = (id) => Number(terms[id].dataset.bytes);"
                        " const start = () => Promise.all(ids.map((id) => inv('send_input', "
                        "{paneId: id, data: [103, 10]})));";
    return run_flood(app.s(), echo, setup,
                     ids.empty()       ? "idle"
                     : ids.size() == 1 ? "one"
                                       : "eight",
                     least_ms);
  }

  // The size of a pane's terminal, once its view reports it.
  std::pair<int, int> size_of(const std::string& id) {
    Json v;
    wait_until([&] {
      v = app.s().eval("const e = document.querySelector(`[data-testid=terminal][data-pane-id='" +
                       id + "']`); return e ? [e.dataset.rows, e.dataset.cols] : null");
      return v.is_array() && v.size() == 2 && v[0].is_string() && v[1].is_string();
    });
    if (!v.is_array() || v.size() != 2 || !v[0].is_string() || !v[1].is_string()) return {0, 0};
    return {std::atoi(v[0].get<std::string>().c_str()), std::atoi(v[1].get<std::string>().c_str())};
  }

  App app;
  Echo echo;
  fs::path repo;
  std::string workspace;
};

// With `flooded` false, only the frames and the echo mean anything.
void report(benchmark::State& state, const std::string& name, const std::vector<Flood>& runs,
            bool flooded = true) {
  Flood sum;
  bool whole = true;
  for (const auto& f : runs) {
    sum.fps += f.fps / runs.size();
    sum.echo_p50 += f.echo_p50 / runs.size();
    sum.echo_p99 = std::max(sum.echo_p99, f.echo_p99);
    sum.seconds += f.seconds / runs.size();
    sum.web.all += f.web.all / runs.size();
    sum.web.main += f.web.main / runs.size();
    sum.timer_script += f.timer_script / runs.size();
    sum.frame_script += f.frame_script / runs.size();
    whole = whole && f.whole;
  }
  state.counters[name + "_fps"] = sum.fps;
  state.counters[name + "_echo_p50_ms"] = sum.echo_p50;
  state.counters[name + "_echo_p99_ms"] = sum.echo_p99;
  if (!flooded) return;
  state.counters[name + "_all_shown_s"] = sum.seconds;
  state.counters[name + "_web_cpu_s"] = sum.web.all;
  state.counters[name + "_web_main_cpu_s"] = sum.web.main;
  state.counters[name + "_timer_script_s"] = sum.timer_script;
  state.counters[name + "_frame_script_s"] = sum.frame_script;
  state.counters[name + "_every_byte"] = whole ? 1 : 0;
}

void PanesFlood(benchmark::State& state) {
  if (!have_display_tools()) return state.SkipWithError("Xvfb or WebKitWebDriver missing");
  if (!fs::exists(kMiniBrowser)) return state.SkipWithError("MiniBrowser missing");
  const fs::path xterm = fs::path(ZINDO_FRONTEND_WORK) / "node_modules/@xterm/xterm";
  if (!fs::exists(xterm / "lib/xterm.js")) return state.SkipWithError("xterm.js not installed");
  Bench b;
  if (!b.start()) return state.SkipWithError("the program did not start");
  long empty_kib = web_memory_kib();
  std::vector<std::string> flooders;
  for (int i = 0; i < 8; ++i) flooders.push_back(b.spawn("opencode"));
  wait_until([&] { return b.panes().size() == 8; }, 60s);
  long eight_kib = web_memory_kib();
  std::string quiet = b.spawn("pi");
  auto [rows, cols] = b.size_of(quiet);
  // What the skip says must outlive the call.
  static std::string why;
  if (!b.echo.open(b.app, "^zindo", Bench::terminal(quiet))) {
    why = "echo in the window: " + b.echo.error();
    return state.SkipWithError(why.c_str());
  }
  Bare bare;
  if (rows <= 0 || cols <= 0 ||
      !bare.start(xterm, rows, cols, b.app.s().eval("return [innerWidth, innerHeight]"))) {
    why = "the bare page did not start " + bare.echo.error();
    return state.SkipWithError(why.c_str());
  }
  std::vector<Flood> idle, one, eight, bare_idle, bare_one, bare_eight;
  for (auto _ : state) {
    // The sides take turns, and which goes first alternates. First the echo with nothing else
    // to do: the engine's own floor, from a key to the screen.
    idle.push_back(b.flood({}, 4000));
    bare_idle.push_back(bare.flood(0, 4000));
    one.push_back(b.flood({flooders[0]}));
    bare_one.push_back(bare.flood(1));
    for (int r = 0; r < kRounds; ++r) {
      if (r % 2 == 0) eight.push_back(b.flood(flooders));
      bare_eight.push_back(bare.flood(8));
      if (r % 2 == 1) eight.push_back(b.flood(flooders));
    }
  }
  report(state, "idle", idle, false);
  report(state, "bare_idle", bare_idle, false);
  report(state, "one", one);
  report(state, "eight", eight);
  report(state, "bare_one", bare_one);
  report(state, "bare_eight", bare_eight);
  state.counters["eight_vs_bare"] =
      state.counters["eight_all_shown_s"] / state.counters["bare_eight_all_shown_s"];
  state.counters["terminal_bytes_per_flood"] = static_cast<double>(flood_terminal_bytes());
  state.counters["rows"] = rows;
  state.counters["cols"] = cols;
  state.counters["empty_window_mib"] = empty_kib / 1024.0;
  state.counters["eight_idle_panes_mib"] = eight_kib / 1024.0;
}

BENCHMARK(PanesFlood)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zindo
