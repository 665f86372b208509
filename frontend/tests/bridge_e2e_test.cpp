// The page's bridge in the real program: answers reach the page as the command wrote them;
// the window is titled; only our own pages load in it, links go to the browser, and a frame
// of another origin cannot reach the bridge.
#include <fstream>
#include <sstream>

#include "desktop/tests/loopback_feed.hpp"
#include "frontend/tests/e2e_support.hpp"

namespace zindo {
namespace {

using namespace e2e;

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(BridgeEndToEnd, AnswersKeepTheirKeyOrder) {
  if (!have_display_tools()) GTEST_SKIP() << "Xvfb or WebKitWebDriver missing";
  App app;
  fs::path repo = app.tmp.path() / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(std::system(("git init -q -b main " + repo.string()).c_str()), 0);
  ASSERT_TRUE(app.start());
  Session& s = app.s();
  ASSERT_TRUE(s.wait_for("[data-testid=new-workspace]"));

  // Object.keys gives the order in which the page's JSON reader met the keys.
  Json keys = s.run("window.__ZINDO__.invoke('create_workspace', {name: 'order', repoPath: " +
                    Json(repo.string()).dump() + "}).then(w => Object.keys(w))");
  EXPECT_EQ(keys.value("ok", Json()),
            Json::array({"id", "name", "repo_path", "branch", "created_at"}))
      << keys.dump();
}

TEST(BridgeEndToEnd, MainWindowIsTitled) {
  if (!have_display_tools()) GTEST_SKIP() << "Xvfb or WebKitWebDriver missing";
  App app;
  ASSERT_TRUE(app.start());
  Json title = app.s().run("window.__ZINDO__.invoke('plugin:window|title')");
  EXPECT_EQ(title.value("ok", Json()), "zindo") << title.dump();
}

TEST(BridgeEndToEnd, OnlyOurPagesLoadAndOtherFramesCannotCall) {
  if (!have_display_tools()) GTEST_SKIP() << "Xvfb or WebKitWebDriver missing";
  App app;
  // The system's browser, as the desktop's own file associations name it: a script that
  // writes down the address it was given.
  fs::path opened = app.tmp.path() / "opened";
  fs::path browser = app.tmp.path() / "browser.sh";
  testing::write_file(browser, "#!/bin/sh\nprintf %s \"$1\" > '" + opened.string() + "'\n");
  fs::permissions(browser, fs::perms::owner_all);
  testing::write_file(
      app.home / ".local/share/applications/e2e-browser.desktop",
      "[Desktop Entry]\nType=Application\nName=e2e browser\nExec=" + browser.string() +
          " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  testing::write_file(app.home / ".config/mimeapps.list",
                      "[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\n"
                      "x-scheme-handler/https=e2e-browser.desktop\n");
  testing::Feed elsewhere;  // answers nothing: only its connections are counted
  ASSERT_TRUE(app.start());
  Session& s = app.s();
  ASSERT_TRUE(s.wait_for("[data-testid=new-workspace]"));
  const fs::path log = app.data / "desktop.log";

  // A scripted navigation to another origin is refused: the page stays, nothing is fetched.
  const std::string away = elsewhere.url("/away");
  s.eval("location.href = " + Json(away).dump());
  EXPECT_TRUE(wait_until([&] {
    std::string text = read_all(log);
    return text.find(elsewhere.url("")) != std::string::npos &&
           text.find("navigation away from the application refused") != std::string::npos;
  })) << "no refusal logged";
  EXPECT_EQ(s.call("GET", "/url"), "zindo://localhost/index.html");
  EXPECT_EQ(s.invoke("plugin:app|version").value("ok", Json()), "0.7.50");
  EXPECT_EQ(elsewhere.connections(), 0);
  EXPECT_FALSE(fs::exists(opened));

  // A link the user clicks opens in the browser instead.
  const std::string link = elsewhere.url("/link");
  s.eval(
      "const a = document.createElement('a'); a.id = 'e2e-link'; a.textContent = 'out';"
      "a.href = " +
      Json(link).dump() + "; document.body.prepend(a);");
  ASSERT_TRUE(s.click("#e2e-link"));
  // (The engine may open a connection when a link is pressed, ahead of loading it: only
  // the address shown says what loaded.)
  EXPECT_TRUE(wait_until([&] { return read_all(opened) == link; })) << read_all(opened);
  EXPECT_EQ(s.call("GET", "/url"), "zindo://localhost/index.html");

  // A frame of another origin (opaque, sandboxed) sees no bridge and cannot reach ours.
  s.eval(
      "const f = document.createElement('iframe'); f.id = 'e2e-frame';"
      "f.sandbox = 'allow-scripts'; f.srcdoc = '<p>elsewhere</p>'; document.body.append(f);");
  ASSERT_TRUE(s.wait_for("#e2e-frame"));
  s.call("POST", "/frame", {{"id", {{kElementKey, s.find("#e2e-frame")}}}});
  Json seen = s.eval(
      "const h = window.webkit && window.webkit.messageHandlers;"
      "let parent = 'reached';"
      "try { window.parent.__ZINDO__.invoke('list_workspaces'); } catch (e) { parent = 'refused'; }"
      "return [typeof window.__ZINDO__, typeof (h && h.zindo), parent];");
  EXPECT_EQ(seen, Json::array({"undefined", "undefined", "refused"})) << seen.dump();
  s.call("POST", "/frame/parent");
  EXPECT_EQ(s.invoke("plugin:app|version").value("ok", Json()), "0.7.50");
}

}  // namespace
}  // namespace zindo
