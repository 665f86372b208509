// The repository panel through the real window, on a real repository with a merged side
// branch, a tag and a second worktree: the commit map draws two lanes with HEAD ringed at the
// newest commit and labels its branches and tags; a commit made through the core shows up at
// HEAD in the map and in the pane's header; a branch checked out from the panel shows in the
// header at once; another worktree's map is a click away; and "Open on GitHub" hands the
// repository's page to the desktop's browser.
#include <sys/stat.h>

#include "desktop/tests/git_fixture.hpp"
#include "frontend/tests/e2e_support.hpp"

namespace zindo {
namespace {

using namespace e2e;

class RepoEndToEnd : public desktop::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();  // git's identity and configuration, which the program inherits
    if (!have_display_tools()) GTEST_SKIP() << "Xvfb or WebKitWebDriver missing";
    fs::path bin = app.home / "agents";
    fs::create_directories(bin);
    testing::write_file(bin / "pi", "#!/bin/bash\nexec cat\n");
    ::chmod((bin / "pi").c_str(), 0755);
    testing::write_file(app.home / ".bash_profile", "export PATH=\"" + bin.string() + ":$PATH\"\n");
    // The desktop's browser for https links: a stand-in that writes down what it was given.
    opened = app.tmp.path() / "opened.txt";
    fs::path browser = bin / "browser";
    testing::write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
    ::chmod(browser.c_str(), 0755);
    fs::path apps = app.home / ".local/share/applications";
    fs::create_directories(apps);
    testing::write_file(apps / "browser.desktop",
                        "[Desktop Entry]\nType=Application\nName=Browser\nExec=" +
                            browser.string() + " %u\nMimeType=x-scheme-handler/https;\n");
    fs::create_directories(app.home / ".config");
    testing::write_file(app.home / ".config/mimeapps.list",
                        "[Default Applications]\nx-scheme-handler/https=browser.desktop\n");

    repo = fs::canonical(app.tmp.path()) / "shop";
    fs::create_directories(repo);
    sh(repo,
       "git init -q && echo one > a.txt && git add a.txt && git commit -qm first && git tag v1 &&"
       "git switch -qc feature && echo two > b.txt && git add b.txt && git commit -qm 'side work' "
       "&&"
       "git switch -q main && echo three > c.txt && git add c.txt && git commit -qm 'main work' &&"
       "git merge -q --no-ff feature -m 'merge feature' && git branch -q spare v1 &&"
       "git remote add origin https://github.com/acme/shop.git &&"
       "git worktree add -q -b side ../shop-side v1");
    side = fs::canonical(repo.parent_path() / "shop-side");
    ASSERT_TRUE(app.start());
  }

  void TearDown() override {
    if (HasFailure()) {
      std::string log = testing::read_file(app.data / "desktop.log");
      std::cerr << log.substr(log.size() > 8000 ? log.size() - 8000 : 0) << "\n";
    }
  }

  Session& s() { return app.s(); }
  std::vector<std::string> texts(const std::string& css) {
    Json v = s().eval("return [...document.querySelectorAll(" + Json(css).dump() +
                      ")].map(e => e.textContent)");
    std::vector<std::string> out;
    if (v.is_array())
      for (auto& x : v) out.push_back(x.get<std::string>());
    return out;
  }
  Json count(const std::string& css) {
    return s().eval("return document.querySelectorAll(" + Json(css).dump() + ").length");
  }
  std::string head() { return sh(repo, "git rev-parse HEAD").substr(0, 40); }

  App app;
  fs::path repo, side, opened;
};

TEST_F(RepoEndToEnd, CommitMapHeadBranchesWorktreesAndGitHub) {
  ASSERT_TRUE(create_workspace(s(), "Shop", repo));
  // A pane in the repository's folder shows its folder, branch and HEAD in its header.
  EXPECT_EQ(s().eval("const e = document.querySelector('[data-testid=spawn-agent]');"
                     "e.value = 'pi'; e.dispatchEvent(new Event('change', {bubbles: true}));"
                     "return e.value"),
            "pi");
  s().type("[data-testid=spawn-cwd]", repo.string());
  // A click while the grid makes room for the form can land before the button settles.
  EXPECT_TRUE(wait_until([&] {
    if (count("[data-testid=pane]") != Json(0)) return true;
    s().click("[data-testid=spawn-submit]");
    return false;
  }));
  const std::string git = "[data-testid=pane] [data-testid=pane-git]";
  ASSERT_TRUE(s().wait_for(git + "[data-branch=main]", 30s)) << s().text_of("[data-testid=pane]");
  EXPECT_EQ(s().text_of(git), "shop ⎇ main " + head().substr(0, 7));

  s().click("[data-testid=open-repo]");
  ASSERT_TRUE(s().wait_for("[data-testid=repo-panel][data-loaded=true] [data-testid=commit-map]"));
  EXPECT_EQ(s().text_of("[data-testid=repo-branch]"), "⎇ main");
  // Four commits in two lanes: the merge, the two sides and their fork, HEAD first and ringed.
  EXPECT_EQ(count("[data-testid=commit]"), 4);
  EXPECT_EQ(s().attr_of("[data-testid=commit-graph]", "data-lanes"), "2");
  EXPECT_EQ(count("[data-testid=commit-dot]"), 4);
  // The merge's lines to both parents, each side's line on down, both sides into the fork.
  EXPECT_EQ(count("[data-testid=commit-edge]"), 6);
  const std::string top = "[data-testid=commit]:first-child";
  EXPECT_EQ(s().attr_of(top, "data-hash"), head());
  EXPECT_EQ(s().attr_of(top, "data-head"), "true");
  EXPECT_EQ(s().attr_of(top, "data-parents"), "2");
  EXPECT_EQ(s().text_of(top + " [data-testid=head-mark]"), "HEAD");
  EXPECT_EQ(count("[data-testid=head-mark]"), 1);
  EXPECT_EQ(texts(top + " [data-testid=ref]"), (std::vector<std::string>{"main"}));
  EXPECT_EQ(s().attr_of(top + " [data-testid=ref]", "data-kind"), "branch");
  // The fork point carries the tag and the two branches made on it, each drawn as what it is.
  const std::string fork = "[data-testid=commit]:last-child";
  EXPECT_EQ(s().text_of(fork + " .commit-subject"), "first");
  EXPECT_EQ(s().eval("return [...document.querySelectorAll('[data-testid=commit]:last-child "
                     "[data-testid=ref]')].map(e => e.dataset.kind + ':' + e.textContent).sort()"),
            Json({"branch:side", "branch:spare", "tag:◆ v1"}));

  // A commit made through the core is at HEAD in the map and in the header at the next read.
  testing::write_file(repo / "d.txt", "four\n");
  EXPECT_EQ(s().invoke("git_commit_all", {{"workPath", repo.string()}, {"message", "fourth"}}),
            Json({{"ok", true}}));
  const std::string now = head();
  ASSERT_TRUE(s().wait_for(top + "[data-head=true][data-hash='" + now + "']", 40s))
      << s().text_of("[data-testid=commit-map]");
  EXPECT_EQ(s().text_of(top + " .commit-subject"), "fourth");
  EXPECT_EQ(count("[data-testid=commit][data-head=true]"), 1);
  EXPECT_TRUE(s().wait_for(git + "[data-head='" + now + "']"));

  // A branch checked out from the panel shows in the pane's header without waiting.
  s().click("[data-testid=repo-branch-row][data-name=spare] [data-testid=repo-checkout]");
  ASSERT_TRUE(s().wait_for(git + "[data-branch=spare]", 5s))
      << s().text_of("[data-testid=repo-panel]");
  EXPECT_TRUE(s().wait_for("[data-testid=repo-panel][data-branch=spare]", 5s));
  EXPECT_EQ(sh(repo, "git branch --show-current"), "spare\n");

  // The other worktree's map is one click away.
  const std::string tab = "[data-testid=repo-worktree][data-path='" + side.string() + "']";
  ASSERT_TRUE(s().wait_for(tab));
  EXPECT_EQ(count("[data-testid=repo-worktree]"), 2);
  s().click(tab);
  ASSERT_TRUE(s().wait_for("[data-testid=repo-panel][data-branch=side] [data-testid=commit-map]"));
  EXPECT_EQ(count("[data-testid=commit]"), 1);
  EXPECT_EQ(s().attr_of(tab, "data-shown"), "true");

  // The repository's page opens in the browser.
  s().click("[data-testid=repo-open-github]");
  EXPECT_TRUE(wait_until([&] { return fs::exists(opened); }, 10s));
  EXPECT_EQ(testing::read_file(opened), "https://github.com/acme/shop\n");
}

}  // namespace
}  // namespace zindo
