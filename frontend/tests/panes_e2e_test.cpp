// Terminal panes in the real window: a shell-backed stand-in agent on the login PATH, started
// from the spawn form in a workspace on a real git repository, typed into through the
// keyboard, resized with the window, ended, and found again after a restart with its
// scrollback; and a pane popped out into its own window and back while it prints, with every
// numbered line shown once.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <set>

#include "frontend/tests/e2e_support.hpp"

namespace zindo {
namespace {

using namespace e2e;

// The stand-in agent: an interactive bash with a plain prompt and no start-up files.
constexpr const char* kAgent = "#!/bin/bash\nexport PS1='$ '\nexec bash --norc --noprofile -i\n";

class PanesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display_tools()) GTEST_SKIP() << "Xvfb or WebKitWebDriver missing";
    fs::path bin = app.home / "agents";
    fs::create_directories(bin);
    testing::write_file(bin / "pi", kAgent);
    ::chmod((bin / "pi").c_str(), 0755);
    // Debian's /etc/profile resets PATH in login shells; the profile puts the agent back.
    testing::write_file(app.home / ".bash_profile", "export PATH=\"" + bin.string() + ":$PATH\"\n");
    repo = app.tmp.path() / "repo";
    fs::create_directories(repo);
    ASSERT_EQ(std::system(("git init -q " + repo.string()).c_str()), 0);
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(s().wait_for("[data-testid=new-workspace]"));
  }

  void TearDown() override {
    // On failure the program's log says more than the assertion.
    if (HasFailure()) {
      std::string log = testing::read_file(app.data / "desktop.log");
      std::cerr << log.substr(log.size() > 8000 ? log.size() - 8000 : 0) << "\n";
    }
  }

  Session& s() { return app.s(); }

  void create_workspace() {
    // A new workspace opens with the spawn form, as it has no pane yet.
    ASSERT_TRUE(e2e::create_workspace(s(), "panes", repo)) << s().text_of("[data-testid=error]");
  }

  // Starts the stand-in agent from the form; the new pane's identifier.
  std::string spawn_pi(const std::string& agent = "pi") {
    std::set<std::string> before = pane_ids();
    if (s().find("[data-testid=spawn-form]").empty()) {
      EXPECT_TRUE(s().click("[data-testid=add-pane]"));
      EXPECT_TRUE(s().wait_for("[data-testid=spawn-form]"));
    }
    // A native pop-up list is out of the driver's reach: the choice is made as the list
    // would make it.
    EXPECT_EQ(s().eval("const e = document.querySelector('[data-testid=spawn-agent]');"
                       "e.value = '" +
                       agent +
                       "'; e.dispatchEvent(new Event('change', {bubbles: true}));"
                       "return e.value"),
              agent);
    // A click while the grid makes room for the form can land before the button settles.
    EXPECT_TRUE(wait_until([&] {
      if (pane_ids().size() > before.size() ||
          attr("[data-testid=spawn-form]", "data-busy") == "true")
        return true;
      s().click("[data-testid=spawn-submit]");
      return false;
    }));
    std::string id;
    wait_until([&] {
      for (const auto& p : pane_ids())
        if (!before.contains(p)) id = p;
      return !id.empty();
    });
    EXPECT_FALSE(id.empty()) << s().text_of("[data-testid=spawn-error]");
    return id;
  }

  std::set<std::string> pane_ids() {
    Json ids = s().eval(
        "return [...document.querySelectorAll('[data-testid=pane]')]"
        ".map(e => e.getAttribute('data-pane-id'))");
    std::set<std::string> out;
    if (ids.is_array())
      for (const auto& i : ids) out.insert(i.get<std::string>());
    return out;
  }

  std::string pane(const std::string& id) {
    return "[data-testid=pane][data-pane-id='" + id + "']";
  }
  std::string term(const std::string& id) {
    return "[data-testid=terminal][data-pane-id='" + id + "']";
  }
  std::string attr(const std::string& css, const std::string& name) {
    Json v = s().attr_of(css, name);
    return v.is_string() ? v.get<std::string>() : "";
  }

  // The lines the pane's terminal holds, scrollback included, trailing blanks dropped.
  std::vector<std::string> lines(const std::string& id) {
    Json v = s().eval("const e = document.querySelector(" + Json(term(id)).dump() +
                      "); return e && e.readBuffer ? e.readBuffer() : []");
    std::vector<std::string> out;
    if (v.is_array())
      for (const auto& l : v) out.push_back(l.get<std::string>());
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  // The terminal's last line without its trailing blanks ("" when it shows nothing).
  std::string last_line(const std::string& id) {
    auto ls = lines(id);
    std::string l = ls.empty() ? "" : ls.back();
    while (!l.empty() && l.back() == ' ') l.pop_back();
    return l;
  }
  // Waits for a line containing `text` (or, when `whole`, a line that is exactly `text`).
  bool shows(const std::string& id, const std::string& text, std::chrono::milliseconds limit = 20s,
             bool whole = false) {
    return wait_until(
        [&] {
          for (const auto& l : lines(id))
            if (whole ? l == text : l.find(text) != std::string::npos) return true;
          return false;
        },
        limit);
  }

  // Types into the pane through the keyboard, as a person would.
  void type(const std::string& id, const std::string& text) {
    s().click(term(id));
    press(text);
  }
  // Types into whatever has the keyboard focus.
  void press(const std::string& text) {
    Json keys = Json::array();
    for (char c : text) {
      std::string k = c == '\n' ? "\xee\x80\x87" : std::string(1, c);  // U+E007 is Enter
      keys.push_back({{"type", "keyDown"}, {"value", k}});
      keys.push_back({{"type", "keyUp"}, {"value", k}});
    }
    send_keys(keys);
  }
  void send_keys(const Json& keys) {
    s().call(
        "POST", "/actions",
        {{"actions", Json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", keys}}})}});
  }

  // The numbers among `ls` in the range [from, to], in order.
  static std::vector<int> numbers(const std::vector<std::string>& ls, int from, int to) {
    std::vector<int> out;
    for (const auto& l : ls) {
      if (l.empty() || l.find_first_not_of("0123456789") != std::string::npos) continue;
      int n = std::stoi(l);
      if (n >= from && n <= to) out.push_back(n);
    }
    return out;
  }
  static bool consecutive(const std::vector<int>& ns, int last) {
    for (std::size_t i = 1; i < ns.size(); ++i)
      if (ns[i] != ns[i - 1] + 1) return false;
    return !ns.empty() && ns.back() == last;
  }

  std::string saved_scrollback(const std::string& id) {
    std::string out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((app.data / "zindo.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_busy_timeout(db, 2000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT data FROM pane_buffers WHERE pane_id = ?", -1, &st,
                             nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW)
          out.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                     sqlite3_column_bytes(st, 0));
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }

  // The numbers the rows of the pane's terminal show on the screen, top to bottom.
  std::vector<int> on_screen(const std::string& id) {
    Json v = s().eval("const t = document.querySelector(" + Json(term(id)).dump() +
                      "); return t ? [...t.querySelectorAll('.xterm-rows > div')]"
                      ".map((d) => d.textContent.trim()) : []");
    std::vector<std::string> rows;
    if (v.is_array())
      for (const auto& r : v) rows.push_back(r.get<std::string>());
    return numbers(rows, 1, 1 << 30);
  }

  // Runs `xdotool ARGS` on the test display; its standard output, trimmed.
  std::string xdotool(const std::string& args) {
    std::string cmd = "DISPLAY=:" + app.display + " xdotool " + args + " 2>/dev/null";
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, f)) out += buf;
      ::pclose(f);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  // The program's main window, found by its title through the X server ("" when none).
  std::string main_window(const std::string& title = "^zindo") {
    std::string ids = xdotool("search --onlyvisible --name '" + title + "'");
    return ids.substr(0, ids.find('\n'));
  }
  // Real X input needs a window manager to give the window the keyboard.
  bool with_window_manager() {
    if (!fs::exists("/usr/bin/xdotool") || !fs::exists("/usr/bin/openbox")) {
      if (std::getenv("CI")) ADD_FAILURE() << "xdotool and openbox are needed";
      return false;
    }
    wm.adopt(testing::spawn_process({"/usr/bin/openbox"}, {"DISPLAY=:" + app.display}, -1, true));
    std::string win;
    if (!wait_until([&] { return !(win = main_window()).empty(); })) return false;
    // The manager takes over the window a moment after it starts.
    bool active = wait_until([&] {
      xdotool("windowactivate " + win);
      return xdotool("getactivewindow") == win;
    });
    EXPECT_TRUE(active) << "the window manager did not activate the window";
    return active;
  }

  App app;
  Child wm;
  fs::path repo;
};

// The keyboard moves between panes: Ctrl+Shift+Arrow in the 2x2 grid, Ctrl+Shift+digit to a
// pane by number; the chosen pane's terminal takes the keyboard focus and what is typed.
TEST_F(PanesEndToEnd, KeyboardMovesBetweenPanes) {
  create_workspace();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(spawn_pi());
  for (const auto& p : ids) ASSERT_FALSE(p.empty());
  for (const auto& p : ids) ASSERT_TRUE(shows(p, "$")) << "no prompt in " << p;
  auto chord = [&](const char* key) {
    Json keys = Json::array();
    for (const char* k : {"\xee\x80\x89", "\xee\x80\x88", key})  // Control, Shift
      keys.push_back({{"type", "keyDown"}, {"value", k}});
    for (const char* k : {key, "\xee\x80\x88", "\xee\x80\x89"})
      keys.push_back({{"type", "keyUp"}, {"value", k}});
    send_keys(keys);
  };
  // The pane the grid marks as focused, and the one whose terminal has the keyboard; a person
  // presses the next key once the focus has moved, and so does the test.
  auto at = [&](int i) {
    return wait_until([&] {
      return attr("[data-testid=pane].focused", "data-pane-id") == ids[i] &&
             s().eval(
                 "const a = document.activeElement;"
                 "const p = a && a.closest('[data-testid=terminal]');"
                 "return p ? p.getAttribute('data-pane-id') : ''") == ids[i];
    });
  };
  s().click(term(ids[0]));
  ASSERT_TRUE(at(0));
  chord("\xee\x80\x94");  // ArrowRight
  ASSERT_TRUE(at(1));
  chord("\xee\x80\x95");  // ArrowDown
  ASSERT_TRUE(at(3));
  chord("\xee\x80\x94");  // ArrowRight at the grid's edge stays
  ASSERT_TRUE(at(3));
  chord("2");
  ASSERT_TRUE(at(1));
  // Typing without a click goes to the pane the keyboard chose.
  press("echo keyed-$((40+2))\n");
  EXPECT_TRUE(shows(ids[1], "keyed-42"));
  for (int i : {0, 2, 3}) {
    bool typed = false;
    for (const auto& l : lines(ids[i])) typed = typed || l.find("keyed-42") != std::string::npos;
    EXPECT_FALSE(typed) << "pane " << i;
  }
}

// A flood larger than what the desktop keeps in flight for a page, and than one fetch of
// channel data carries, reaches the terminal whole and in order: every byte the terminal was
// sent (carriage returns included) is parsed once, and its last lines follow each other.
TEST_F(PanesEndToEnd, AFloodPastThePagesLimitsArrivesWholeAndInOrder) {
  constexpr int kLines = 1'500'000;
  // Prints the numbers for each line it reads, without echoing what it read.
  testing::write_file(app.home / "agents" / "opencode",
                      "#!/bin/bash\nstty -echo\necho ready\nwhile read -r go; do seq 1 " +
                          std::to_string(kLines) + "; done\n");
  ::chmod((app.home / "agents" / "opencode").c_str(), 0755);
  create_workspace();
  const std::string id = spawn_pi("opencode");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(shows(id, "ready", 20s, true));
  const long before = std::stol(attr(term(id), "data-bytes"));
  std::size_t sent = 0;
  for (int i = 1; i <= kLines; ++i) sent += std::to_string(i).size() + 2;  // "\r\n"
  ASSERT_TRUE(s().eval("return window.__ZINDO__.invoke('send_input', {paneId: " + Json(id).dump() +
                       ", data: [103, 10]}).then(() => 1)") == 1);
  EXPECT_TRUE(wait_until(
      [&] { return std::stol(attr(term(id), "data-bytes")) - before >= long(sent); }, 120s));
  EXPECT_EQ(std::stol(attr(term(id), "data-bytes")) - before, long(sent));
  auto tail = numbers(lines(id), 1, kLines);
  EXPECT_GT(tail.size(), 1000u);
  EXPECT_TRUE(consecutive(tail, kLines));

  // On the screen the rows end with the last line, and the text area that an input method
  // opens its window at sits on the cursor; a wheel turned over the terminal then scrolls the
  // view back a few lines.
  EXPECT_TRUE(wait_until([&] {
    auto rows = on_screen(id);
    return !rows.empty() && rows.back() == kLines;
  }));
  // How far the text area is from the cursor, in pixels (null without either).
  Json off;
  EXPECT_TRUE(wait_until([&] {
    off = s().eval("const t = document.querySelector(" + Json(term(id)).dump() +
                   "); const c = t.querySelector('.xterm-rows .xterm-cursor');"
                   " const a = t.querySelector('textarea'); if (!c || !a) return null;"
                   " const r = c.getBoundingClientRect(), q = a.getBoundingClientRect();"
                   " return Math.max(Math.abs(r.left - q.left), Math.abs(r.top - q.top))");
    return off.is_number() && off.get<double>() < 1.5;
  })) << "the text area is off the cursor by "
      << off.dump();
  if (!with_window_manager()) GTEST_SKIP() << "xdotool or openbox missing";
  Json at = s().eval("const r = document.querySelector(" + Json(term(id)).dump() +
                     ").getBoundingClientRect(); return [Math.round(r.x + r.width / 2),"
                     " Math.round(r.y + r.height / 2)]");
  ASSERT_TRUE(at.is_array());
  xdotool("mousemove --window " + main_window() + " " + std::to_string(at[0].get<int>()) + " " +
          std::to_string(at[1].get<int>()) + " click 4");
  std::vector<int> after;
  EXPECT_TRUE(wait_until([&] {
    after = on_screen(id);
    return !after.empty() && after.back() < kLines;
  })) << "the wheel did not scroll the view";
  ASSERT_FALSE(after.empty());
  EXPECT_GT(after.back(), kLines - 3 * static_cast<int>(after.size()));
  EXPECT_TRUE(consecutive(after, after.back()));
}

// Every byte value a pane prints reaches a channel of the page unchanged and in order, over
// many answers of the desktop: output goes to the page as bytes, whatever they are.
TEST_F(PanesEndToEnd, EveryByteValueReachesThePageUnchanged) {
  std::string data;
  for (int r = 0; r < 16384; ++r)
    for (int b = 0; b < 256; ++b) data += static_cast<char>(b);
  testing::write_file(app.home / "bytes", data);
  testing::write_file(app.home / "agents" / "opencode",
                      "#!/bin/bash\nstty -echo\necho ready\nread -r go\ncat '" +
                          (app.home / "bytes").string() + "'\nread -r never\n");
  ::chmod((app.home / "agents" / "opencode").c_str(), 0755);
  // What the terminal is sent: the pty makes each newline CR LF.
  std::uint32_t hash = 2166136261u;
  std::size_t sent = 0;
  auto add = [&](unsigned char c) {
    hash = (hash ^ c) * 16777619u;
    ++sent;
  };
  for (char c : data) {
    if (c == '\n') add('\r');
    add(static_cast<unsigned char>(c));
  }
  create_workspace();
  const std::string id = spawn_pi("opencode");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(shows(id, "ready", 20s, true));
  ASSERT_TRUE(s().eval("const got = window.__got = {n: 0, h: 2166136261};"
                       " const c = window.__ZINDO__.channel((b) => { let h = got.h;"
                       " for (const x of b) h = Math.imul(h ^ x, 16777619) >>> 0;"
                       " got.h = h; got.n += b.length; });"
                       " return window.__ZINDO__.invoke('subscribe_pane_output', {paneId: " +
                       Json(id).dump() + ", channel: c.wire, replay: false}).then(() => 1)") == 1);
  ASSERT_TRUE(s().eval("return window.__ZINDO__.invoke('send_input', {paneId: " + Json(id).dump() +
                       ", data: [103, 10]}).then(() => 1)") == 1);
  Json got;
  wait_until(
      [&] {
        got = s().eval("return window.__got");
        return got.value("n", 0ul) >= sent;
      },
      60s);
  EXPECT_EQ(got.value("n", 0ul), sent);
  EXPECT_EQ(got.value("h", 0u), hash);
}

TEST_F(PanesEndToEnd, GridTypeResizeRestartAndExit) {
  create_workspace();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(spawn_pi());
  for (const auto& p : ids) ASSERT_FALSE(p.empty());
  const std::string id = ids[0];
  ASSERT_TRUE(wait_until([&] { return attr(pane(id), "data-phase") == "live"; }));
  ASSERT_TRUE(shows(id, "$")) << "no prompt";
  // Four panes make a 2x2 grid.
  EXPECT_EQ(s().eval("return getComputedStyle(document.querySelector('[data-testid=pane-grid]'))"
                     ".gridTemplateColumns.split(' ').length"),
            2);

  // Typed text reaches the agent and its output comes back; the status follows what the
  // agent reports, working and then idle once it has gone quiet.
  type(id, "echo; echo '{\"status\":\"working\"}'; sleep 2; echo mark-$((6*7))\n");
  EXPECT_TRUE(wait_until([&] { return attr(pane(id), "data-status") == "working"; }, 10s));
  ASSERT_TRUE(shows(id, "mark-42"));
  EXPECT_TRUE(wait_until([&] { return attr(pane(id), "data-status") == "idle"; }, 10s));
  EXPECT_GT(std::stoi(attr(term(id), "data-bytes")), 0);
  for (int i = 1; i < 4; ++i) type(ids[i], "echo pane-$((" + std::to_string(i) + "+100))\n");
  for (int i = 1; i < 4; ++i) ASSERT_TRUE(shows(ids[i], "pane-" + std::to_string(i + 100)));

  // The terminal's size follows the window's, and the agent sees the same size.
  std::string rows = attr(term(id), "data-rows"), cols = attr(term(id), "data-cols");
  s().call("POST", "/window/rect", {{"width", 960}, {"height", 600}});
  ASSERT_TRUE(wait_until([&] {
    return attr(term(id), "data-rows") != rows && attr(term(id), "data-cols") != cols;
  })) << rows
      << "x" << cols;
  rows = attr(term(id), "data-rows");
  cols = attr(term(id), "data-cols");
  EXPECT_GE(std::stoi(rows), 4);
  EXPECT_GE(std::stoi(cols), 20);
  type(id, "echo size=$(stty size)\n");
  EXPECT_TRUE(shows(id, "size=" + rows + " " + cols)) << rows << "x" << cols;

  // A closed pane leaves the grid, the layout and the saved scrollback.
  ASSERT_TRUE(
      wait_until([&] { return saved_scrollback(ids[3]).find("pane-103") != std::string::npos; }));
  // Its agent still runs, so the pane asks first; kept, it stays.
  ASSERT_TRUE(s().click(pane(ids[3]) + " [data-testid=close-pane]"));
  ASSERT_TRUE(s().wait_for(pane(ids[3]) + " [data-testid=confirm-close]"));
  ASSERT_TRUE(s().click(pane(ids[3]) + " [data-testid=confirm-close-no]"));
  EXPECT_TRUE(s().find(pane(ids[3]) + " [data-testid=confirm-close]").empty());
  EXPECT_FALSE(s().find(pane(ids[3])).empty());
  ASSERT_TRUE(s().click(pane(ids[3]) + " [data-testid=close-pane]"));
  ASSERT_TRUE(s().click(pane(ids[3]) + " [data-testid=confirm-close-yes]"));
  EXPECT_TRUE(wait_until([&] { return s().find(pane(ids[3])).empty(); }));
  EXPECT_TRUE(wait_until([&] { return saved_scrollback(ids[3]).empty(); }));
  std::string ws = attr("[data-testid=pane-grid]", "data-workspace-id");
  EXPECT_TRUE(wait_until([&] {
    Json doc = s().invoke("restore_workspace", {{"workspaceId", ws}});
    return doc.contains("ok") && doc["ok"].get<std::string>().find(ids[3]) == std::string::npos;
  })) << s().invoke("restore_workspace", {{"workspaceId", ws}}).dump();
  std::string png = s().screenshot();
  fs::create_directories(ZINDO_ARTIFACT_DIR);
  testing::write_file(fs::path(ZINDO_ARTIFACT_DIR) / "desktop-panes.png", png);

  // The scrollback is saved while the panes run; after a restart the panes are back in their
  // workspace under their own identifiers, running again, each with its old output first.
  ASSERT_TRUE(
      wait_until([&] { return saved_scrollback(id).find("mark-42") != std::string::npos; }));
  for (int i = 1; i < 3; ++i)
    ASSERT_TRUE(wait_until([&] {
      return saved_scrollback(ids[i]).find("pane-" + std::to_string(i + 100)) != std::string::npos;
    }));
  ASSERT_TRUE(app.start_again());
  ASSERT_TRUE(s().wait_for("[data-testid=workspace] .workspace-main"));
  if (s().find(pane(id)).empty()) s().click("[data-testid=workspace] .workspace-main");
  ASSERT_TRUE(s().wait_for(pane(id), 30s));
  EXPECT_TRUE(shows(id, "mark-42"));
  for (int i = 1; i < 3; ++i) EXPECT_TRUE(shows(ids[i], "pane-" + std::to_string(i + 100)));
  EXPECT_EQ(pane_ids(), (std::set<std::string>{ids[0], ids[1], ids[2]}));
  ASSERT_TRUE(wait_until([&] { return attr(pane(id), "data-phase") == "live"; }));
  type(id, "echo again-$((7*7))\n");
  ASSERT_TRUE(shows(id, "again-49"));

  // Its end shows the exit code, after the final status: the agent ends, then the login
  // shell it ran in.
  type(id, "exit 7\n");
  ASSERT_TRUE(shows(id, "$ exit 7"));
  type(id, "exit 7\n");
  ASSERT_TRUE(wait_until([&] { return !attr(pane(id), "data-exit-code").empty(); }));
  std::string code = attr(pane(id), "data-exit-code");
  EXPECT_EQ(attr(pane(id), "data-status"), code == "0" ? "done" : "failed");
  EXPECT_EQ(attr(pane(id), "data-phase"), "ended");
  EXPECT_EQ(s().text_of(pane(id) + " [data-testid=exit-code]"), " · exit " + code);

  // After another restart (once the layout holds the end) the ended pane says so, and starts
  // its agent again in its place.
  ASSERT_TRUE(wait_until([&] {
    Json doc = s().invoke("restore_workspace", {{"workspaceId", ws}});
    return doc.contains("ok") &&
           doc["ok"].get<std::string>().find("\"exitCode\":" + code) != std::string::npos;
  }));
  ASSERT_TRUE(app.start_again());
  ASSERT_TRUE(s().wait_for("[data-testid=workspace] .workspace-main"));
  if (s().find(pane(id)).empty()) s().click("[data-testid=workspace] .workspace-main");
  ASSERT_TRUE(s().wait_for(pane(id), 30s));
  EXPECT_EQ(attr(pane(id), "data-phase"), "ended");
  EXPECT_EQ(s().text_of(pane(id) + " [data-testid=status]"), "ended · exit " + code);
  ASSERT_TRUE(s().click(pane(id) + " [data-testid=restart-pane]"));
  ASSERT_TRUE(wait_until([&] { return attr(pane(id), "data-phase") == "live"; }));
  EXPECT_EQ(attr("[data-testid=pane]", "data-pane-id"), id);
  type(id, "echo back-$((8*8))\n");
  EXPECT_TRUE(shows(id, "back-64"));
}

TEST_F(PanesEndToEnd, ReplayAfterHidingAndPopOutAndBack) {
  create_workspace();
  std::string id = spawn_pi();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(shows(id, "$"));

  // Well over the ring's 131072 bytes; shown again after the view was hidden, the pane starts
  // at its newest 131072 bytes with every number in it once, in order.
  type(id, "seq 1 40000\n");
  ASSERT_TRUE(shows(id, "40000", 30s, true));
  ASSERT_TRUE(s().click("[data-testid=view-graph]"));
  ASSERT_TRUE(wait_until([&] { return attr(term(id), "data-subscribed") == "false"; }));
  ASSERT_TRUE(s().click("[data-testid=view-panes]"));
  ASSERT_TRUE(wait_until([&] { return attr(term(id), "data-bytes") == "131072"; }))
      << attr(term(id), "data-bytes");
  std::vector<int> shown = numbers(lines(id), 1, 40000);
  EXPECT_TRUE(consecutive(shown, 40000)) << shown.size();
  EXPECT_GT(shown.size(), 4000u);

  // Popped out, the pane runs in its own window while the grid keeps its place.
  std::string main_handle = s().call("GET", "/window");
  ASSERT_TRUE(s().click(pane(id) + " [data-testid=pop-out]"));
  std::string pop_handle;
  ASSERT_TRUE(wait_until([&] {
    for (const auto& h : s().call("GET", "/window/handles"))
      if (h != main_handle) pop_handle = h;
    return !pop_handle.empty();
  }));
  EXPECT_TRUE(s().wait_for(pane(id) + " [data-testid=popped-out]"));
  s().call("POST", "/window", {{"handle", pop_handle}});
  ASSERT_TRUE(s().wait_for("[data-testid=popout] " + term(id)));
  ASSERT_TRUE(shows(id, "40000", 20s, true));
  // The pop-out may not use what only the main window may.
  Json refused = s().run("window.__ZINDO__.invoke('plugin:dialog|message', {message: 'x'})");
  EXPECT_EQ(refused.value("err", Json()), "Command plugin:dialog|message not allowed by ACL")
      << refused.dump();

  // Output that is still coming while the pane goes back: the main window shows each line
  // once, nothing lost between the two windows.
  type(id, "for i in $(seq 60001 60300); do echo $i; sleep 0.01; done; echo trickle-$((1+1))\n");
  ASSERT_TRUE(shows(id, "60050", 20s, true));
  ASSERT_TRUE(s().click("[data-testid=return-pane]"));
  s().call("POST", "/window", {{"handle", main_handle}});
  ASSERT_TRUE(wait_until([&] { return s().find(pane(id) + " [data-testid=popped-out]").empty(); }));
  ASSERT_TRUE(shows(id, "trickle-2", 30s));
  EXPECT_TRUE(consecutive(numbers(lines(id), 60001, 60300), 60300));
  EXPECT_EQ(numbers(lines(id), 60001, 60300).size(), 300u);
}

// Agents started from the Agent grid dialog are in the grid at once, and in the saved layout:
// after a restart the same panes are back. An agent the login shell cannot find is refused
// before anything starts.
TEST_F(PanesEndToEnd, AgentGridPanesJoinTheGridAndTheRestoredLayout) {
  create_workspace();
  ASSERT_TRUE(s().click("[data-testid=open-spawn-layout]"));
  ASSERT_TRUE(s().wait_for("[data-testid=layout-cols]"));
  s().type("[data-testid=layout-rows]", "1", true);
  s().type("[data-testid=layout-cols]", "2", true);
  ASSERT_TRUE(wait_until([&] {
    return s().eval("return document.querySelectorAll('[data-testid=layout-agent]').length") == 2;
  }));
  // Claude is not installed here: the dialog says so with the check's own words.
  ASSERT_TRUE(s().wait_for("[data-testid=layout-missing]", 30s));
  EXPECT_EQ(s().text_of("[data-testid=layout-missing]"),
            "claude is not on your login shell's PATH: install it or choose another agent.");
  EXPECT_EQ(s().eval("return document.querySelector('[data-testid=layout-start]').disabled"), true);
  // A native pop-up list is out of the driver's reach: each choice is made as the list would
  // make it, one after the other.
  for (int i = 0; i < 2; ++i) {
    const std::string cell =
        "document.querySelectorAll('[data-testid=layout-agent]')[" + std::to_string(i) + "]";
    s().eval("const e = " + cell +
             "; e.value = 'pi'; e.dispatchEvent(new Event('change', {bubbles: true}));"
             "return null");
    ASSERT_TRUE(wait_until([&] { return s().eval("return " + cell + ".value") == "pi"; }));
  }
  ASSERT_TRUE(wait_until([&] { return s().find("[data-testid=layout-missing]").empty(); }));
  ASSERT_TRUE(s().click("[data-testid=layout-start]"));
  ASSERT_TRUE(s().wait_for("[data-testid=spawn-layout-dialog][data-done=true]", 30s));
  Json started = s().eval(
      "return [...document.querySelectorAll('[data-testid=spawn-cell]')].map(e => "
      "e.getAttribute('data-pane'))");
  ASSERT_EQ(started.size(), 2u) << started.dump();
  s().click("[data-testid=spawn-layout-done]");
  std::set<std::string> want;
  for (const auto& p : started) want.insert(p.get<std::string>());
  // On the screen, in the grid, each running its agent.
  ASSERT_TRUE(wait_until([&] { return pane_ids() == want; })) << started.dump();
  for (const auto& p : want) {
    ASSERT_TRUE(wait_until([&] { return attr(pane(p), "data-phase") == "live"; }));
    EXPECT_TRUE(shows(p, "$"));
    EXPECT_EQ(s().eval("const r = document.querySelector(" + Json(term(p)).dump() +
                       ").getBoundingClientRect(); return r.width > 100 && r.height > 100"),
              true);
  }
  const std::string first = *want.begin();
  type(first, "echo grid-$((5*5))\n");
  ASSERT_TRUE(shows(first, "grid-25"));
  ASSERT_TRUE(
      wait_until([&] { return saved_scrollback(first).find("grid-25") != std::string::npos; }));

  ASSERT_TRUE(app.start_again());
  ASSERT_TRUE(s().wait_for("[data-testid=workspace] .workspace-main"));
  if (s().find(pane(first)).empty()) s().click("[data-testid=workspace] .workspace-main");
  ASSERT_TRUE(wait_until([&] { return pane_ids() == want; }, 30s));
  EXPECT_TRUE(shows(first, "grid-25"));
  for (const auto& p : want)
    EXPECT_TRUE(wait_until([&] { return attr(pane(p), "data-phase") == "live"; })) << p;
}

// A pane whose saved scrollback held a terminal query (ESC [ c) is restored without the
// terminal's answer typed into its new process: the prompt line stays as typed.
TEST_F(PanesEndToEnd, ARestoredQueryInTheScrollbackTypesNothing) {
  create_workspace();
  const std::string id = spawn_pi();
  ASSERT_TRUE(shows(id, "$"));
  // The live query is answered (that is the terminal's job); the answer lands at the prompt
  // and is cleared with Ctrl+U before the next line.
  type(id, "printf '\\033[c'; echo; echo asked-$((2+3))\n");
  ASSERT_TRUE(shows(id, "asked-5"));
  send_keys(Json::array({{{"type", "keyDown"}, {"value", "\xee\x80\x89"}},
                         {{"type", "keyDown"}, {"value", "u"}},
                         {{"type", "keyUp"}, {"value", "u"}},
                         {{"type", "keyUp"}, {"value", "\xee\x80\x89"}}}));
  ASSERT_TRUE(wait_until([&] { return saved_scrollback(id).find("\x1b[c") != std::string::npos; }));

  ASSERT_TRUE(app.start_again());
  ASSERT_TRUE(s().wait_for("[data-testid=workspace] .workspace-main"));
  if (s().find(pane(id)).empty()) s().click("[data-testid=workspace] .workspace-main");
  ASSERT_TRUE(s().wait_for(pane(id), 30s));
  ASSERT_TRUE(wait_until([&] { return attr(pane(id), "data-phase") == "live"; }));
  ASSERT_TRUE(shows(id, "asked-5"));
  // The new shell's prompt, then a moment for any answer to arrive.
  ASSERT_TRUE(wait_until([&] { return last_line(id) == "$"; })) << last_line(id);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(last_line(id), "$");
  type(id, "echo clean-$((3*3))\n");
  EXPECT_TRUE(shows(id, "$ echo clean-$((3*3))", 20s, true)) << last_line(id);
  EXPECT_TRUE(shows(id, "clean-9", 20s, true));
}

// The symbols agents draw in their status lines (Claude Code's "⏸ manual mode on") are
// drawn with a glyph of their own, not the box of a missing one.
TEST_F(PanesEndToEnd, AgentSymbolsAreDrawnNotBoxes) {
  create_workspace();
  const std::string id = spawn_pi();
  ASSERT_TRUE(shows(id, "$"));
  type(id, "printf '\\342\\217\\270 paused\\n'\n");
  ASSERT_TRUE(shows(id, "\u23f8 paused"));
  // The terminal's own font list, drawn on a canvas: the pause sign against a code point no
  // font has (which every font stack draws as the same box).
  auto drawn = s().run(
      "document.fonts.load(\"13px 'Noto Sans Symbols 2'\", \"\\u23f8\").then(() => {"
      " const family = getComputedStyle(document.querySelector('.xterm-rows') ??"
      "   document.querySelector('.xterm')).fontFamily;"
      " const paint = (ch) => { const c = document.createElement('canvas'); c.width = 40;"
      "   c.height = 40; const x = c.getContext('2d'); x.font = '26px ' + family;"
      "   x.fillText(ch, 4, 30); return Array.from(x.getImageData(0, 0, 40, 40).data).join(); };"
      " return { loaded: document.fonts.check(\"13px 'Noto Sans Symbols 2'\", \"\\u23f8\"),"
      "   family, differs: paint('\\u23f8') !== paint('\\u{10fffd}') }; })");
  ASSERT_TRUE(drawn.contains("ok")) << drawn.dump();
  EXPECT_TRUE(drawn["ok"]["loaded"].get<bool>()) << drawn.dump();
  EXPECT_TRUE(drawn["ok"]["differs"].get<bool>()) << drawn.dump();
}

// Keys a shell needs reach the agent through the X server, where the window's own keys are
// handled first: Ctrl+W deletes a word, Ctrl+M is Enter, Ctrl+C and Ctrl+Z reach the job,
// Ctrl+Q is the terminal's, Ctrl+D ends the agent's shell; the program lives through all.
TEST_F(PanesEndToEnd, ShellKeysThroughTheXServerReachTheAgent) {
  create_workspace();
  const std::string id = spawn_pi();
  ASSERT_TRUE(shows(id, "$"));
  if (!with_window_manager()) GTEST_SKIP() << "xdotool or openbox missing";
  const std::string win = main_window();
  s().click(term(id));
  ASSERT_TRUE(wait_until([&] {
    return s().eval(
               "const a = document.activeElement;"
               "const p = a && a.closest('[data-testid=terminal]');"
               "return p ? p.getAttribute('data-pane-id') : ''") == id;
  }));
  auto keys = [&](const std::string& k) { xdotool("key --clearmodifiers " + k); };
  auto typed = [&](const std::string& text) { xdotool("type --delay 20 '" + text + "'"); };
  auto alive = [&] {
    return main_window() == win && s().eval("return document.title").is_string();
  };

  typed("echo one two");
  keys("ctrl+w");
  typed("three-$((1+2))");
  keys("Return");
  EXPECT_TRUE(shows(id, "one three-3", 20s, true)) << last_line(id);
  ASSERT_TRUE(alive());

  typed("echo em-$((2*2))");
  keys("ctrl+m");
  EXPECT_TRUE(shows(id, "em-4", 20s, true));

  keys("ctrl+q");
  typed("sleep 30");
  keys("Return");
  keys("ctrl+c");
  typed("echo after-c-$((3+3))");
  keys("Return");
  EXPECT_TRUE(shows(id, "after-c-6", 20s, true));
  ASSERT_TRUE(alive());

  typed("sleep 31");
  keys("Return");
  keys("ctrl+z");
  EXPECT_TRUE(shows(id, "Stopped"));
  typed("kill %1");
  keys("Return");

  keys("ctrl+d");
  EXPECT_TRUE(shows(id, "exit", 20s, true));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(alive());
  EXPECT_EQ(attr(pane(id), "data-phase"), "live");
}

// The title bar shows how many agents wait for the person, as the page's title does.
TEST_F(PanesEndToEnd, TheWindowTitleShowsTheWaitingCount) {
  create_workspace();
  const std::string id = spawn_pi();
  ASSERT_TRUE(shows(id, "$"));
  if (!with_window_manager()) GTEST_SKIP() << "xdotool or openbox missing";
  EXPECT_EQ(xdotool("getwindowname " + main_window()), "zindo");
  // The agent asks and waits (its prompt, back too soon, would read as idle).
  type(id, "echo; echo '{\"status\":\"awaiting_input\"}'; sleep 60\n");
  ASSERT_TRUE(wait_until([&] { return attr(pane(id), "data-status") == "awaiting_input"; }));
  std::string win;
  EXPECT_TRUE(wait_until([&] { return !(win = main_window("1 waiting for you")).empty(); }));
  EXPECT_EQ(xdotool("getwindowname " + win), "zindo \u2014 1 waiting for you");
}

// Settings scrolls inside its own view: the navigation stays, the window never scrolls, and
// the sections keep their layout (a checkbox is a checkbox, the Export button is whole).
TEST_F(PanesEndToEnd, SettingsScrollsInsideItsView) {
  ASSERT_TRUE(s().click("[data-testid=view-settings]"));
  ASSERT_TRUE(s().wait_for("[data-testid=hook-settings]"));
  s().call("POST", "/window/rect", {{"width", 880}, {"height", 560}});
  std::this_thread::sleep_for(500ms);
  Json r = s().eval(
      "const v = document.querySelector('.settings-view');"
      "v.scrollTop = v.scrollHeight;"
      "const doc = document.scrollingElement;"
      "const nav = document.querySelector('nav.views').getBoundingClientRect();"
      "const side = document.querySelector('.sidebar').getBoundingClientRect();"
      "const box = document.querySelector('[data-testid=hook-settings] input[type=checkbox]');"
      "const b = box ? box.getBoundingClientRect() : {width: 0, height: 0};"
      "const ex = [...document.querySelectorAll('.provenance button')]"
      "  .find(e => e.textContent.includes('Export'));"
      "const e = ex ? ex.getBoundingClientRect() : null;"
      "const vr = v.getBoundingClientRect();"
      "return {docScrolls: doc.scrollHeight > doc.clientHeight + 1 || doc.scrollTop > 0,"
      " viewScrolled: v.scrollTop > 0, navTop: nav.top, sideTop: side.top,"
      " navHeight: nav.height, boxWidth: b.width,"
      " exportWhole: !!e && e.right <= vr.right + 0.5 && e.left >= vr.left,"
      " hookPad: parseFloat(getComputedStyle(document.querySelector("
      "  '[data-testid=hook-settings]')).paddingLeft)}");
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["docScrolls"], false) << r.dump();
  EXPECT_EQ(r["viewScrolled"], true) << r.dump();
  EXPECT_EQ(r["navTop"], 0) << r.dump();
  EXPECT_EQ(r["sideTop"], 0) << r.dump();
  EXPECT_LT(r["boxWidth"].get<double>(), 40) << r.dump();
  EXPECT_EQ(r["exportWhole"], true) << r.dump();
  EXPECT_GT(r["hookPad"].get<double>(), 0) << r.dump();
  // At the smallest window the navigation stays on one line.
  EXPECT_LT(r["navHeight"].get<double>(), 48) << r.dump();
}

// At the smallest window the navigation and the pane headers keep to one line, and the
// new-workspace dialog in existing-branch mode, offering a branch whose worktree lies at a
// long path, stays within its frame.
TEST_F(PanesEndToEnd, TheSmallestWindowKeepsHeadersAndDialogsWhole) {
  const std::string git = "git -C " + repo.string() + " ";
  const fs::path far = app.tmp.path() / std::string(120, 'w');
  ASSERT_EQ(std::system(
                (git + "-c user.name=t -c user.email=t@t commit -q --allow-empty -m one").c_str()),
            0);
  ASSERT_EQ(std::system(
                (git + "worktree add -q -b a-rather-long-branch-name-for-the-list " + far.string())
                    .c_str()),
            0);
  create_workspace();
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(spawn_pi().empty());
  s().call("POST", "/window/rect", {{"width", 880}, {"height", 560}});
  auto heights = [&] {
    return s().eval(
        "return [document.querySelector('nav.views'), "
        "...document.querySelectorAll('.pane-head')].map(e => e.getBoundingClientRect().height)");
  };
  ASSERT_TRUE(wait_until([&] {
    return s().eval(
               "return document.querySelector('[data-testid=pane-grid]')"
               ".getBoundingClientRect().width < 700") == true;
  }));
  Json hs = heights();
  ASSERT_EQ(hs.size(), 5u) << hs.dump();
  EXPECT_LT(hs[0].get<double>(), 48) << hs.dump();
  for (std::size_t i = 1; i < hs.size(); ++i) EXPECT_LT(hs[i].get<double>(), 30) << hs.dump();

  ASSERT_TRUE(s().click("[data-testid=open-new-workspace]"));
  ASSERT_TRUE(s().wait_for("[data-testid=nw-path]"));
  ASSERT_TRUE(s().type("[data-testid=nw-path]", repo.string()));
  ASSERT_TRUE(wait_until([&] { return attr("[data-testid=nw-repo]", "data-is-repo") == "true"; }));
  ASSERT_TRUE(s().click("[data-testid=mode-existing]"));
  ASSERT_TRUE(s().wait_for("[data-testid=nw-existing]"));
  Json fit = s().eval(
      "const m = document.querySelector('[data-testid=new-workspace-dialog]');"
      "const b = document.querySelector('[data-testid=nw-create]').getBoundingClientRect();"
      "const r = m.getBoundingClientRect();"
      "const wide = [...m.querySelectorAll('*')].filter(e => e.getBoundingClientRect().right > "
      " r.right + 1).map(e => e.tagName + '.' + e.className);"
      "const cs = getComputedStyle(m);"
      "const bar = m.offsetHeight - m.clientHeight - parseFloat(cs.borderTopWidth) -"
      " parseFloat(cs.borderBottomWidth);"
      "return {bar, button: b.right <= r.right, wide}");
  // No horizontal scrollbar, nothing drawn past the frame, the button whole.
  EXPECT_EQ(fit["bar"].get<double>(), 0) << fit.dump();
  EXPECT_EQ(fit["wide"], Json::array()) << fit.dump();
  EXPECT_EQ(fit["button"], true) << fit.dump();
  fs::create_directories(ZINDO_ARTIFACT_DIR);
  testing::write_file(fs::path(ZINDO_ARTIFACT_DIR) / "desktop-narrow.png", s().screenshot());
}

// A screenshot on the display's clipboard pasted into a pane: staged in the pane's folder and
// its path typed at the agent's prompt.
TEST_F(PanesEndToEnd, APastedScreenshotTypesItsStagedPath) {
  if (!fs::exists("/usr/bin/xclip")) {
    if (std::getenv("CI")) FAIL() << "xclip is needed";
    GTEST_SKIP() << "xclip missing";
  }
  create_workspace();
  const std::string id = spawn_pi();
  ASSERT_TRUE(shows(id, "$ "));
  const std::string png = core::base64_decode(
                              "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQ"
                              "DwAEhQGAhKmMIQAAAABJRU5ErkJggg==")
                              .value();
  testing::write_file(app.tmp.path() / "shot.png", png);
  ASSERT_EQ(
      std::system(("DISPLAY=:" + app.display + " xclip -selection clipboard -t image/png -i '" +
                   (app.tmp.path() / "shot.png").string() + "'")
                      .c_str()),
      0);
  // The paste a person makes in the terminal; it carries no text, so the pane asks the
  // clipboard for its image.
  s().eval("document.querySelector(" + Json(term(id)).dump() +
           ").querySelector('textarea').dispatchEvent(new ClipboardEvent('paste', "
           "{bubbles: true, cancelable: true}))");
  EXPECT_TRUE(shows(id, "$ .zindo/images/img-1.png"))
      << testing::read_file(app.data / "desktop.log");
  EXPECT_TRUE(fs::exists(repo / ".zindo" / "images" / "img-1.png"));
  EXPECT_EQ(testing::read_file(repo / ".zindo" / "images" / ".gitignore"), "*\n");
}

// Restored Codex panes each resume the newest session of their folder that no other pane
// holds, with Codex's own resume form and the identifier of the session's rollout file; an
// OpenCode pane resumes its session the same way with OpenCode's form; their headers say so.
TEST_F(PanesEndToEnd, RestoredCodexAndOpencodePanesResumeTheirFoldersNewestSessions) {
  create_workspace();
  // The stand-in agents say what they were started with.
  for (const std::string agent : {"codex", "opencode"}) {
    testing::write_file(app.home / "agents" / agent,
                        "#!/bin/bash\necho \"" + agent +
                            "-args: $*\"\nexport PS1='$ '\nexec bash --norc --noprofile -i\n");
    ::chmod((app.home / "agents" / agent).c_str(), 0755);
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Rollout files as Codex lays them out: a dated folder, the identifier at the end of the
  // name and in the first line's payload with the session's folder.
  auto rollout = [&](const std::string& id, const fs::path& cwd, int64_t ms) {
    fs::path f = app.home / ".codex" / "sessions" / "2026" / "12" / "27" /
                 ("rollout-2026-12-27T04-00-00-" + id + ".jsonl");
    Json meta = {{"timestamp", "2026-12-27T04:00:00.000Z"},
                 {"type", "session_meta"},
                 {"payload", {{"id", id}, {"cwd", cwd.string()}, {"originator", "codex_cli_rs"}}}};
    testing::write_file(f, meta.dump() + "\n{\"type\":\"response_item\"}\n");
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = ms / 1000;
    tv[0].tv_usec = tv[1].tv_usec = (ms % 1000) * 1000;
    ::utimes(f.c_str(), tv);
  };
  const std::string newest = "5973b6c0-94b8-487b-a530-2aeb6098ae0e",
                    older = "0b6e7a52-54a6-4c5e-9d0e-2f1f3b2a9c11",
                    elsewhere = "7d1c0f7e-2b1a-4c55-8e3e-6f0a9d2b4c88";
  rollout(older, repo, now - 60000);
  rollout(newest, repo, now - 30000);
  rollout(elsewhere, app.tmp.path() / "other", now);
  const std::string opencode_session = "ses_4f2b8c1d9ffeYk3Qm2PzA1bC7d";
  testing::write_file(app.home / ".local" / "share" / "opencode" / "storage" / "session" /
                          "global" / (opencode_session + ".json"),
                      Json({{"id", opencode_session},
                            {"directory", repo.string()},
                            {"time", {{"created", now - 50000}, {"updated", now - 20000}}}})
                          .dump());

  // Two Codex panes were running in the repository when the program ended.
  Json ws = s().invoke("list_workspaces", Json::object());
  ASSERT_TRUE(ws.contains("ok") && ws["ok"].size() == 1) << ws.dump();
  const std::string workspace = ws["ok"][0]["id"];
  Json panes = Json::array();
  for (const std::string id : {"codex-one", "codex-two", "opencode-one"})
    panes.push_back({{"id", id},
                     {"cmd", id.substr(0, id.find('-'))},
                     {"args", Json::array()},
                     {"cwd", repo.string()},
                     {"agentName", nullptr},
                     {"theme", "dark"},
                     {"exitCode", nullptr},
                     {"startedAt", now - 120000}});
  Json saved = s().invoke(
      "save_workspace_state",
      {{"workspaceId", workspace},
       {"stateJson", Json({{"version", 1}, {"panes", panes}, {"focus", "codex-one"}}).dump()}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();

  ASSERT_TRUE(app.start_again());
  ASSERT_TRUE(s().wait_for("[data-testid=workspace] .workspace-main"));
  if (s().find(pane("codex-one")).empty()) s().click("[data-testid=workspace] .workspace-main");
  ASSERT_TRUE(s().wait_for(pane("opencode-one"), 30s));
  EXPECT_TRUE(shows("codex-one", "codex-args: resume " + newest));
  EXPECT_TRUE(shows("codex-two", "codex-args: resume " + older));
  EXPECT_TRUE(shows("opencode-one", "opencode-args: --session " + opencode_session));
  for (const auto& [id, session] : {std::pair{"codex-one", newest}, std::pair{"codex-two", older},
                                    std::pair{"opencode-one", opencode_session}}) {
    const std::string badge = pane(id) + " [data-testid=pane-resumed]";
    ASSERT_TRUE(s().wait_for(badge)) << id;
    EXPECT_EQ(s().text_of(badge), "resumed");
    EXPECT_EQ(attr(badge, "data-session"), session);
  }
  // The layout keeps each pane's resumed session for the next start.
  EXPECT_TRUE(wait_until([&] {
    Json doc = s().invoke("restore_workspace", {{"workspaceId", workspace}});
    return doc.contains("ok") &&
           doc["ok"].get<std::string>().find("[\"resume\",\"" + older + "\"]") != std::string::npos;
  }));
}

}  // namespace
}  // namespace zindo
