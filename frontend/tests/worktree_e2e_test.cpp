// Worktrees through the real window: a workspace whose three stand-in agents each get a new
// worktree (each agent's own pwd lands in its folder), one of them merged and removed from the
// worktrees list; and a race of two stand-ins whose diffs are compared, the winner merged and
// the loser's worktree and branch removed, leaving the repository clean.
#include <set>

#include "desktop/tests/git_fixture.hpp"
#include "frontend/tests/e2e_support.hpp"

namespace zindo {
namespace {

using namespace e2e;

// The stand-in agent: records where it runs and commits that, then answers one prompt line
// with a commit of its own, then echoes.
constexpr const char* kStandIn = R"(#!/bin/bash
pwd -P > where.txt
git add where.txt && git commit -qm "where I ran"
echo "stand-in ready"
if read -r line; then
  printf '%s\n' "$line" > answer.txt
  git add answer.txt && git commit -qm "answer"
  echo answered
fi
exec cat
)";

class WorktreeEndToEnd : public desktop::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();  // git's identity and configuration, which the program and its panes inherit
    if (!have_display_tools()) GTEST_SKIP() << "Xvfb or WebKitWebDriver missing";
    const fs::path& home = app.home;
    fs::path bin = home / ".local" / "bin";
    fs::create_directories(bin);
    testing::write_file(bin / "pi", kStandIn);
    fs::permissions(bin / "pi", fs::perms::owner_all);
    // Debian's /etc/profile resets PATH in login shells; the profile puts the agents back.
    testing::write_file(home / ".bash_profile",
                        "export PATH=\"" + bin.string() + ":$PATH\"\nPS1='$ '\n");
    app.env = {"SHELL=/bin/bash"};
    repo = fs::canonical(app.tmp.path()) / "shop";
    fs::create_directories(repo);
    sh(repo, "git init -q && echo one > a.txt && git add a.txt && git commit -qm first");
  }

  // Sets a form field's value the way typing does, so the page's state follows.
  void set_value(const std::string& css, const std::string& value) {
    s().eval("const e = document.querySelector(" + Json(css).dump() + "); e.value = " +
             Json(value).dump() + "; e.dispatchEvent(new Event('input', {bubbles: true}));");
  }
  Json count(const std::string& css) {
    return s().eval("return document.querySelectorAll(" + Json(css).dump() + ").length");
  }
  std::vector<std::string> attrs(const std::string& css, const std::string& name) {
    Json v = s().eval("return [...document.querySelectorAll(" + Json(css).dump() +
                      ")].map(e => e.getAttribute(" + Json(name).dump() + "))");
    std::vector<std::string> out;
    if (v.is_array())
      for (auto& x : v) out.push_back(x.is_string() ? x.get<std::string>() : "");
    return out;
  }
  Session& s() { return app.s(); }

  App app;
  fs::path repo;
};

TEST_F(WorktreeEndToEnd, ThreeAgentsInNewWorktreesOneMergedAndRemoved) {
  testing::write_file(repo / "yarn.lock", "");
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(s().wait_for("[data-testid=open-new-workspace]"));
  s().click("[data-testid=open-new-workspace]");
  ASSERT_TRUE(s().wait_for("[data-testid=nw-path]"));
  s().type("[data-testid=nw-path]", repo.string());
  s().type("[data-testid=nw-name]", "Shop");
  set_value("[data-testid=agent-count-claude]", "0");
  set_value("[data-testid=agent-count-pi]", "3");
  ASSERT_TRUE(s().wait_for("[data-testid=nw-repo][data-is-repo=true]"));
  s().click("[data-testid=mode-worktree]");
  // The stand-in shows as found on the login shell's PATH.
  EXPECT_TRUE(s().wait_for(
      "[data-testid=new-workspace-dialog] [data-testid=readiness-pi][data-state=installed]"));
  // The setup command field offers the lockfile's command.
  ASSERT_TRUE(s().wait_for("[data-testid=setup-command][data-unset=true]"));
  EXPECT_EQ(s().attr_of("[data-testid=setup-command]", "data-suggestion"),
            "yarn install --immutable");
  ASSERT_TRUE(
      s().click_until("[data-testid=nw-create]", "[data-testid=new-workspace-dialog][data-done]"));

  ASSERT_TRUE(s().wait_for("[data-testid=new-workspace-dialog][data-done=true]", 60s))
      << s().text_of("[data-testid=new-workspace-dialog]").dump();
  EXPECT_EQ(attrs("[data-testid=spawn-cell]", "data-state"),
            (std::vector<std::string>{"running", "running", "running"}))
      << s().text_of("[data-testid=spawn-grid]").dump();
  auto branches = attrs("[data-testid=spawn-cell]", "data-branch");
  EXPECT_EQ(branches, (std::vector<std::string>{"shop/pi", "shop/pi-2", "shop/pi-3"}));
  auto folders = attrs("[data-testid=spawn-cell]", "data-cwd");
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(std::set<std::string>(folders.begin(), folders.end()).size(), 3u);
  for (const auto& f : folders) {
    // Each agent's own working directory is its worktree.
    EXPECT_TRUE(wait_until([&] { return fs::exists(fs::path(f) / "where.txt"); }, 30s)) << f;
    EXPECT_EQ(testing::read_file(fs::path(f) / "where.txt"), fs::canonical(f).string() + "\n");
    EXPECT_TRUE(wait_until([&] { return sh(f, "git log -1 --format=%s") == "where I ran\n"; }));
  }
  s().click("[data-testid=launch-done]");

  // The worktrees list shows all three; the first is merged into main, then removed.
  s().click("[data-testid=open-worktrees]");
  ASSERT_TRUE(s().wait_for("[data-testid=worktrees-panel][data-count='3']"));
  const std::string row = "[data-testid=worktree][data-branch='shop/pi'] ";
  s().click(row + "[data-testid=wt-merge]");
  ASSERT_TRUE(s().wait_for(row + "[data-testid=merge-report]"))
      << s().text_of("[data-testid=worktrees-panel]").dump();
  EXPECT_EQ(s().attr_of(row + "[data-testid=merge-report]", "data-merged"), "true")
      << s().text_of(row + "[data-testid=merge-report]").dump();
  EXPECT_EQ(testing::read_file(repo / "where.txt"), fs::canonical(folders[0]).string() + "\n");
  EXPECT_EQ(sh(repo, "git log -1 --format=%P | wc -w"), "2\n");

  s().click(row + "[data-testid=wt-remove]");
  ASSERT_TRUE(s().wait_for(row + "[data-testid=fate-unmerged][data-count='0']"));
  s().click(row + "[data-testid=fate-remove-all]");
  ASSERT_TRUE(s().wait_for("[data-testid=worktrees-panel][data-count='2']"))
      << s().text_of("[data-testid=worktrees-panel]").dump();
  EXPECT_FALSE(fs::exists(folders[0]));
  EXPECT_EQ(sh(repo, "git branch --list shop/pi"), "");
  EXPECT_EQ(sh(repo, "git status --porcelain"), "?? yarn.lock\n");
}

TEST_F(WorktreeEndToEnd, RaceComparesBothDiffsMergesTheWinnerAndRemovesTheLoser) {
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(s().wait_for("[data-testid=new-workspace]"));
  s().click("[data-testid=new-workspace]");
  s().type("[data-testid=new-workspace-path]", repo.string());
  s().click("[data-testid=create]");
  ASSERT_TRUE(s().wait_for("[data-testid=open-race]"));
  s().click("[data-testid=open-race]");
  ASSERT_TRUE(s().wait_for("[data-testid=race-base] option"));
  s().type("[data-testid=race-prompt]", "say hello");
  set_value("[data-testid=race-count-claude]", "0");
  set_value("[data-testid=race-count-codex]", "0");
  set_value("[data-testid=race-count-pi]", "2");
  set_value("[data-testid=race-prefix]", "race");
  s().click("[data-testid=race-start]");

  ASSERT_TRUE(s().wait_for("[data-testid=race-compare-open]:not([disabled])", 60s));
  auto folders = attrs("[data-testid=spawn-cell]", "data-cwd");
  ASSERT_EQ(folders.size(), 2u);
  for (const auto& f : folders) {
    // The prompt reached each racer, which committed its answer on its own branch.
    EXPECT_TRUE(wait_until([&] { return sh(f, "git log -1 --format=%s") == "answer\n"; }, 30s))
        << f;
    EXPECT_EQ(testing::read_file(fs::path(f) / "answer.txt"), "say hello\n");
  }
  s().click("[data-testid=race-compare-open]");
  ASSERT_TRUE(wait_until([&] {
    return attrs("[data-testid=racer]", "data-files") == std::vector<std::string>{"2", "2"};
  })) << s().text_of("[data-testid=race-compare]").dump();
  EXPECT_EQ(count("[data-testid=racer-diff] .d-add"), 4);
  // A racer's work opens in the diff view too, file by file against the race's base.
  s().click("[data-testid=racer][data-branch='race/pi'] [data-testid=racer-open-diff]");
  ASSERT_TRUE(s().wait_for("[data-testid=diff-dialog] [data-testid=diff-files][data-files='2']"))
      << s().text_of("[data-testid=diff-dialog]").dump();
  s().click("[data-testid=diff-dialog-close]");
  ASSERT_TRUE(wait_until([&] { return count("[data-testid=diff-dialog]") == 0; }));

  const std::string winner = "[data-testid=racer][data-branch='race/pi'] ";
  s().click(winner + "[data-testid=pick-winner]");
  ASSERT_TRUE(s().wait_for("[data-testid=merge-report]"));
  EXPECT_EQ(s().attr_of("[data-testid=merge-report]", "data-merged"), "true");
  EXPECT_EQ(s().attr_of("[data-testid=race-compare]", "data-winner"), "race/pi");
  EXPECT_EQ(testing::read_file(repo / "answer.txt"), "say hello\n");

  const std::string loser = "[data-testid=fate-row][data-branch='race/pi-2'] ";
  ASSERT_TRUE(s().wait_for(loser + "[data-testid=fate-unmerged][data-count='2']"));
  s().click(loser + "[data-testid=fate-remove-all]");
  ASSERT_TRUE(s().wait_for(loser.substr(0, loser.size() - 1) + "[data-fate=removed]"))
      << s().text_of("[data-testid=branch-fate]").dump();
  EXPECT_FALSE(fs::exists(folders[1]));
  EXPECT_EQ(sh(repo, "git branch --list race/pi-2"), "");
  EXPECT_EQ(sh(repo, "git status --porcelain"), "");
  EXPECT_FALSE(fs::exists(repo / ".git" / "MERGE_HEAD"));
  EXPECT_EQ(sh(repo, "git worktree list --porcelain | grep -c '^worktree '"), "2\n");
}

}  // namespace
}  // namespace zindo
