// The page's bridge in the real program: answers reach the page as the command wrote them;
// the window is titled.
#include "frontend/tests/e2e_support.hpp"

namespace zindo {
namespace {

using namespace e2e;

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

}  // namespace
}  // namespace zindo
