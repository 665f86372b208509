// Drives the real zindo-desktop under Xvfb through WebKitWebDriver: the window opens at its
// configured size, a workspace created through the page lands in the list and the database,
// a pop-out pane window is refused a main-window command, and a screenshot is kept.
#include <sqlite3.h>

#include "frontend/tests/e2e_support.hpp"

namespace zindo {
namespace {

using namespace e2e;

std::vector<std::string> workspace_names(const fs::path& db) {
  std::vector<std::string> out;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT name FROM workspaces", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(conn);
  return out;
}

TEST(DesktopEndToEnd, WindowWorkspacesPopoutAndScreenshot) {
  if (!have_display_tools()) GTEST_SKIP() << "Xvfb or WebKitWebDriver missing";
  App app;
  fs::path repo = app.tmp.path() / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(std::system(("git init -q " + repo.string()).c_str()), 0);
  ASSERT_TRUE(app.start());
  Session& s = app.s();
  const fs::path &home = app.home, &data = app.data;

  // The main window at its configured size, showing our embedded page.
  Json rect = s.call("GET", "/window/rect");
  EXPECT_EQ(rect.value("width", 0), 1280);
  EXPECT_EQ(rect.value("height", 0), 800);
  EXPECT_EQ(s.call("GET", "/url"), "zindo://localhost/index.html");
  // It cannot be made smaller than its minimum.
  Json small = s.call("POST", "/window/rect", {{"width", 400}, {"height", 300}});
  EXPECT_GE(small.value("width", 0), 880) << small.dump();
  EXPECT_GE(small.value("height", 0), 560) << small.dump();
  s.call("POST", "/window/rect", {{"width", 1280}, {"height", 800}});
  ASSERT_TRUE(wait_until([&] { return !s.find("[data-testid=new-workspace]").empty(); }));

  // The shell's own commands answer the main window.
  Json own = s.run("window.__ZINDO__.invoke('plugin:app|version')");
  EXPECT_EQ(own.value("ok", Json()), "0.7.50") << own.dump();

  // Events reach the listeners of the page, delivered on the UI thread.
  Json ping = s.run(
      "new Promise(res => window.__ZINDO__.listen('e2e://ping', e => res(e.payload)).then(() =>"
      " window.__ZINDO__.invoke('plugin:event|emit', {event: 'e2e://ping', payload: {n: 1}})))");
  EXPECT_EQ(ping.value("ok", Json()), (Json{{"n", 1}})) << ping.dump();

  // Window, clipboard and opener commands with their arguments, and the refusal texts a
  // page sees for a missing one or a target it may not open.
  auto invoke = [&](const std::string& cmd, const Json& args) {
    return s.run("window.__ZINDO__.invoke('" + cmd + "', " + args.dump() + ")");
  };
  EXPECT_TRUE(invoke("plugin:window|set_title", {{"value", "zindo e2e title"}}).contains("ok"));
  EXPECT_EQ(invoke("plugin:window|title", Json::object()).value("ok", Json()), "zindo e2e title");
  EXPECT_EQ(invoke("plugin:window|title", {{"label", "nowhere"}}).value("err", Json()),
            "window not found");
  EXPECT_EQ(invoke("plugin:window|set_title", Json::object()).value("err", Json()),
            "invalid args `value` for command `set_title`");
  Json copied = invoke("plugin:clipboard-manager|write_text", {{"text", "copied by zindo"}});
  EXPECT_TRUE(copied.contains("ok")) << copied.dump();
  std::string clip;
  if (FILE* f =
          popen(("DISPLAY=:" + app.display + " xclip -selection clipboard -o").c_str(), "r")) {
    char buf[256];
    while (std::size_t n = fread(buf, 1, sizeof buf, f)) clip.append(buf, n);
    pclose(f);
  }
  EXPECT_EQ(clip, "copied by zindo");
  EXPECT_EQ(invoke("plugin:clipboard-manager|write_text", Json::object()).value("err", Json()),
            "invalid args `text` for command `write_text`");
  EXPECT_EQ(invoke("plugin:opener|open_url", Json::object()).value("err", Json()),
            "invalid args `url` for command `open_url`");
  EXPECT_EQ(invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}).value("err", Json()),
            "Not allowed to open url file:///etc/passwd");

  // The served policy holds: an inline script without a nonce or hash does not run.
  Json inline_ran =
      s.call("POST", "/execute/sync",
             {{"script",
               "const el = document.createElement('script'); el.textContent = 'window.__inl = 1';"
               "document.head.appendChild(el); return window.__inl === undefined"},
              {"args", Json::array()}});
  EXPECT_EQ(inline_ran, true);

  // A pop-out pane window may not call a command granted to the main window only.
  Json made = s.run(
      "window.__ZINDO__.invoke('plugin:webview|create_webview_window', {options: "
      "{label: 'pane-e2e', url: 'index.html?pane=e2e'}})");
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  std::string main_handle = s.call("GET", "/window");
  std::string pane_handle;
  ASSERT_TRUE(wait_until([&] {
    for (const auto& h : s.call("GET", "/window/handles")) {
      if (h != main_handle) pane_handle = h;
    }
    return !pane_handle.empty();
  }));
  s.call("POST", "/window", {{"handle", pane_handle}});
  ASSERT_TRUE(wait_until([&] { return !s.find("[data-testid=popout]").empty(); }));
  Json refused = s.run("window.__ZINDO__.invoke('plugin:window|maximize')");
  EXPECT_EQ(refused.value("err", Json()), "Command plugin:window|maximize not allowed by ACL")
      << refused.dump();
  Json allowed = s.run("window.__ZINDO__.invoke('plugin:window|internal_toggle_maximize')");
  EXPECT_TRUE(allowed.contains("ok")) << allowed.dump();
  Json not_ours = s.run("window.__ZINDO__.invoke('no_such_command')");
  EXPECT_EQ(not_ours.value("err", Json()), "Command no_such_command not found");
  s.call("POST", "/window", {{"handle", main_handle}});

  // Create a workspace through the page's form.
  s.call("POST", "/element/" + s.find("[data-testid=new-workspace]") + "/click");
  ASSERT_TRUE(wait_until([&] { return !s.find("[data-testid=new-workspace-name]").empty(); }));
  s.call("POST", "/element/" + s.find("[data-testid=new-workspace-name]") + "/value",
         {{"text", "e2e workspace"}});
  s.call("POST", "/element/" + s.find("[data-testid=new-workspace-path]") + "/value",
         {{"text", repo.string()}});
  s.call("POST", "/element/" + s.find("[data-testid=create]") + "/click");
  auto page_error = [&] {
    return s.call("POST", "/execute/sync",
                  {{"script",
                    "const e = document.querySelector('[data-testid=error]');"
                    "return e ? e.textContent : null"},
                   {"args", Json::array()}});
  };
  bool listed = wait_until([&] {
    if (page_error().is_string()) return true;
    Json names = s.call("POST", "/execute/sync",
                        {{"script",
                          "return [...document.querySelectorAll('[data-testid=workspace] "
                          ".workspace-name')].map(e => e.textContent)"},
                         {"args", Json::array()}});
    return names.is_array() &&
           std::find(names.begin(), names.end(), "e2e workspace") != names.end();
  });
  Json error = page_error();
  EXPECT_TRUE(listed && error.is_null()) << "page error: " << error.dump();
  EXPECT_EQ(workspace_names(data / "zindo.db"), std::vector<std::string>{"e2e workspace"});

  // Rename it through the row's form; the new name reaches the store.
  s.call("POST", "/element/" + s.find("[data-testid=workspace] button[title=Rename]") + "/click");
  ASSERT_TRUE(wait_until([&] { return !s.find("[data-testid=rename-input]").empty(); }));
  std::string input = s.find("[data-testid=rename-input]");
  s.call("POST", "/element/" + input + "/clear");
  s.call("POST", "/element/" + input + "/value", {{"text", "renamed"}});
  s.call("POST", "/element/" + s.find("[data-testid=rename-save]") + "/click");
  EXPECT_TRUE(wait_until(
      [&] { return workspace_names(data / "zindo.db") == std::vector<std::string>{"renamed"}; }));
  EXPECT_TRUE(wait_until([&] {
    Json names = s.call("POST", "/execute/sync",
                        {{"script",
                          "return [...document.querySelectorAll('[data-testid=workspace] "
                          ".workspace-name')].map(e => e.textContent)"},
                         {"args", Json::array()}});
    return names == Json::array({"renamed"});
  })) << "the list shows the new name";

  // Keep what the main window looked like, once two frames have been painted.
  std::string png = s.screenshot();
  fs::create_directories(ZINDO_ARTIFACT_DIR);
  testing::write_file(fs::path(ZINDO_ARTIFACT_DIR) / "desktop-main.png", png);
  EXPECT_TRUE(png.starts_with("\x89PNG"));

  // Delete it after the screenshot; the row leaves the list and the store.
  s.call("POST", "/element/" + s.find("[data-testid=delete]") + "/click");
  ASSERT_TRUE(wait_until([&] { return !s.find("[data-testid=confirm-delete]").empty(); }));
  s.call("POST", "/element/" + s.find("[data-testid=confirm-delete]") + "/click");
  EXPECT_TRUE(wait_until([&] { return workspace_names(data / "zindo.db").empty(); }));
  EXPECT_TRUE(wait_until([&] { return s.find("[data-testid=workspace]").empty(); }));

  app.stop_program();
  // What the desktop created for itself is owner-only.
  for (const fs::path& p : {data, data / "desktop.log", home / ".local/share/app.zindo.desktop"}) {
    EXPECT_EQ(fs::status(p).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none)
        << p;
  }
}

}  // namespace
}  // namespace zindo
