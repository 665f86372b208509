// The diff view through the real window: a stand-in agent in its own worktree edits one file
// and adds another; the pane's "what did this agent change?" view lists both with their counts
// and shows the changed lines, names the work through a stand-in agent CLI, and commits it
// under a typed message. And a pull request's review summary, asked of the same stand-in CLI
// from the pull request's diff, shown and kept with the pull request.
#include "desktop/tests/fake_github.hpp"
#include "desktop/tests/git_fixture.hpp"
#include "desktop/tests/secret_service.hpp"
#include "frontend/tests/e2e_support.hpp"

namespace zindo {
namespace {

using namespace e2e;
using testing::FakeAnswer;
using testing::FakeRequest;

// The agent: changes a tracked file and writes a new one where it runs, then waits.
constexpr const char* kAgent = R"(#!/bin/bash
echo two > a.txt
printf 'hello\nworld\n' > b.txt
echo "edited two files"
exec cat
)";

// The agent CLI the summaries run: it answers only when its input holds what it should (the
// work, one line per file; the pull request's diff).
constexpr const char* kClaude = R"(#!/bin/bash
input=$(cat)
case "$input" in
  *"You label what a coding agent"*)
    grep -qx 'edit a.txt (+1 -1)' <<<"$input" && grep -qx 'add b.txt (+2 -0)' <<<"$input" &&
      echo '"Greet the shop twice."' ;;
  *"reviewed a pull request"*)
    grep -qx '+widget' <<<"$input" && printf 'Looks correct with one nit\n- widget has no test\n' ;;
esac
)";

class DiffEndToEnd : public desktop::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    if (!have_display_tools()) GTEST_SKIP() << "Xvfb or WebKitWebDriver missing";
    fs::path bin = app.home / ".local" / "bin";
    fs::create_directories(bin);
    for (auto [name, body] : {std::pair{"pi", kAgent}, std::pair{"claude", kClaude}}) {
      testing::write_file(bin / name, body);
      fs::permissions(bin / name, fs::perms::owner_all);
    }
    // Debian's /etc/profile resets PATH in login shells; the profile puts the stand-ins back.
    testing::write_file(app.home / ".bash_profile",
                        "export PATH=\"" + bin.string() + ":$PATH\"\nPS1='$ '\n");
    app.env = {"SHELL=/bin/bash"};
    repo = fs::canonical(app.tmp.path()) / "shop";
    fs::create_directories(repo);
    sh(repo, "git init -q && echo one > a.txt && git add a.txt && git commit -qm first");
  }

  Json js(const std::string& body) { return s().eval(body); }
  std::vector<std::string> texts(const std::string& css) {
    Json v = js("return [...document.querySelectorAll(" + Json(css).dump() +
                ")].map(e => e.textContent)");
    std::vector<std::string> out;
    if (v.is_array())
      for (auto& x : v) out.push_back(x.is_string() ? x.get<std::string>() : "");
    return out;
  }
  std::string attr(const std::string& css, const std::string& name) {
    Json v = s().attr_of(css, name);
    return v.is_string() ? v.get<std::string>() : "";
  }
  void set_value(const std::string& css, const std::string& value) {
    js("const e = document.querySelector(" + Json(css).dump() + "); e.value = " +
       Json(value).dump() + "; e.dispatchEvent(new Event('input', {bubbles: true}));");
  }
  Session& s() { return app.s(); }

  App app;
  fs::path repo;
};

TEST_F(DiffEndToEnd, APanesChangesListedNamedAndCommitted) {
  ASSERT_TRUE(app.start());
  // One stand-in in a worktree of its own.
  ASSERT_TRUE(s().wait_for("[data-testid=open-new-workspace]"));
  if (s().wait_for("[data-testid=graph-onboarding-dismiss]", 5s))
    s().click("[data-testid=graph-onboarding-dismiss]");
  s().click("[data-testid=open-new-workspace]");
  ASSERT_TRUE(s().wait_for("[data-testid=nw-path]"));
  s().type("[data-testid=nw-path]", repo.string());
  s().type("[data-testid=nw-name]", "Shop");
  set_value("[data-testid=agent-count-claude]", "0");
  set_value("[data-testid=agent-count-pi]", "1");
  ASSERT_TRUE(s().wait_for("[data-testid=nw-repo][data-is-repo=true]"));
  s().click("[data-testid=mode-worktree]");
  ASSERT_TRUE(s().wait_for(
      "[data-testid=new-workspace-dialog] [data-testid=readiness-pi][data-state=installed]"));
  ASSERT_TRUE(s().wait_for("[data-testid=nw-create]:not([disabled])"));
  ASSERT_TRUE(
      s().click_until("[data-testid=nw-create]", "[data-testid=new-workspace-dialog][data-done]"));
  ASSERT_TRUE(s().wait_for("[data-testid=new-workspace-dialog][data-done=true]", 60s))
      << s().text_of("[data-testid=new-workspace-dialog]").dump();
  const std::string work = attr("[data-testid=spawn-cell]", "data-cwd");
  ASSERT_FALSE(work.empty());
  s().click("[data-testid=launch-done]");
  ASSERT_TRUE(wait_until([&] { return fs::exists(fs::path(work) / "b.txt"); }, 30s));

  // The pane's header opens its diff: both files, their counts, the changed lines.
  ASSERT_TRUE(s().wait_for("[data-testid=pane] [data-testid=open-diff]"));
  s().click("[data-testid=pane] [data-testid=open-diff]");
  const std::string view = "[data-testid=diff-dialog] ";
  ASSERT_TRUE(s().wait_for(view + "[data-testid=diff-files][data-files='2']"))
      << s().text_of("[data-testid=diff-dialog]").dump();
  EXPECT_EQ(texts(view + "[data-testid=diff-list-item] .diff-path"),
            (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(texts(view + "[data-testid=diff-list-item] .diff-counts"),
            (std::vector<std::string>{"+1 −1", "+2 −0"}));
  EXPECT_EQ(s().text_of(view + "[data-testid=diff-total]"), "2 files changed");
  EXPECT_EQ(attr(view + "[data-testid=diff-file][data-path='b.txt']", "data-change"), "added");
  const std::string ins = " .d2h-ins:not(.d2h-code-linenumber) .d2h-code-line-ctn";
  const std::string del = " .d2h-del:not(.d2h-code-linenumber) .d2h-code-line-ctn";
  ASSERT_TRUE(s().wait_for(view + "[data-testid=diff-file][data-path='b.txt']" + ins));
  EXPECT_EQ(texts(view + "[data-testid=diff-file][data-path='a.txt']" + del),
            std::vector<std::string>{"one"});
  EXPECT_EQ(texts(view + "[data-testid=diff-file][data-path='a.txt']" + ins),
            std::vector<std::string>{"two"});
  EXPECT_EQ(texts(view + "[data-testid=diff-file][data-path='b.txt']" + ins),
            (std::vector<std::string>{"hello", "world"}));
  // Side by side shows the same lines in two columns.
  s().click(view + "[data-testid=diff-split]");
  ASSERT_TRUE(
      s().wait_for(view + "[data-testid=diff-file][data-path='a.txt'] .d2h-file-side-diff"));
  EXPECT_EQ(texts(view + "[data-testid=diff-file][data-path='a.txt']" + ins),
            std::vector<std::string>{"two"});
  // A worktree can also be read against its base branch.
  EXPECT_TRUE(s().wait_for(view + "[data-testid=diff-against] option[value=main]"));

  // The work named by the agent CLI from the changed files.
  s().click(view + "[data-testid=diff-intent]");
  ASSERT_TRUE(s().wait_for(view + "[data-testid=diff-intent-answer][data-state=done]", 40s))
      << s().text_of(view + "[data-testid=diff-intent-answer]").dump();
  EXPECT_EQ(s().text_of(view + "[data-testid=diff-intent-answer]"), "Greet the shop twice");

  // Commit all of it from the view: the answer names the new commit, the view is emptied.
  ASSERT_TRUE(s().type(view + "[data-testid=diff-commit-message]", "Greet the shop"));
  s().click(view + "[data-testid=diff-commit]");
  ASSERT_TRUE(s().wait_for(view + "[data-testid=diff-commit-answer][data-state=done]"))
      << s().text_of(view + "[data-testid=diff-commit-answer]").dump();
  EXPECT_EQ(s().text_of(view + "[data-testid=diff-commit-answer]"),
            "Committed " + sh(work, "git rev-parse --short=7 HEAD").substr(0, 7) + ".");
  EXPECT_EQ(sh(work, "git log -1 --format=%s"), "Greet the shop\n");
  EXPECT_EQ(sh(work, "git show --name-only --format= HEAD"), "a.txt\nb.txt\n");
  EXPECT_EQ(sh(work, "git status --porcelain"), "");
  EXPECT_TRUE(s().wait_for(view + "[data-testid=diff-empty]"));
  // Again, with nothing left: the core's answer.
  ASSERT_TRUE(s().type(view + "[data-testid=diff-commit-message]", "More"));
  s().click(view + "[data-testid=diff-commit]");
  ASSERT_TRUE(s().wait_for(view + "[data-testid=diff-commit-answer][data-state=done]"));
  EXPECT_TRUE(wait_until([&] {
    return s().text_of(view + "[data-testid=diff-commit-answer]") == "nothing to commit";
  })) << s().text_of(view + "[data-testid=diff-commit-answer]").dump();
  // The pane's header and the worktree's commit map show the new commit at HEAD.
  const std::string now = sh(work, "git rev-parse HEAD").substr(0, 40);
  EXPECT_TRUE(s().wait_for("[data-testid=pane] [data-testid=pane-git][data-head='" + now + "']"))
      << s().text_of("[data-testid=pane] [data-testid=pane-git]").dump();
  // Against the base, the committed work is all there.
  set_value(view + "[data-testid=diff-against]", "main");
  js("document.querySelector('[data-testid=diff-against]').dispatchEvent(new Event('change', "
     "{bubbles: true}))");
  EXPECT_TRUE(s().wait_for(view + "[data-testid=diff-files][data-files='2']"))
      << s().text_of("[data-testid=diff-dialog]").dump();
  s().click("[data-testid=diff-dialog-close]");
  s().click("[data-testid=open-repo]");
  const std::string tab = "[data-testid=repo-worktree][data-path='" + work + "']";
  ASSERT_TRUE(s().wait_for(tab)) << s().text_of("[data-testid=repo-panel]").dump();
  s().click(tab);
  EXPECT_TRUE(
      s().wait_for("[data-testid=commit]:first-child[data-head=true][data-hash='" + now + "']"))
      << s().text_of("[data-testid=commit-map]").dump();
}

constexpr const char* kToken = "ghp_e2eDiffToken";

FakeAnswer github(const FakeRequest& r) {
  if (r.token() != kToken) return FakeAnswer::json(401, R"({"message":"Bad credentials"})");
  const std::string& t = r.target;
  if (t == "/api/user") return FakeAnswer::json(200, R"({"login":"octo"})");
  if (t.starts_with("/api/search/issues"))
    return FakeAnswer::json(200, R"({"items":[{"number":42,"title":"Add widgets",
      "user":{"login":"ann"},"state":"open","body":"","updated_at":"2026-12-01",
      "repository_url":"http://x/api/repos/acme/widgets"}]})");
  if (t == "/api/repos/acme/widgets/pulls/42" && r.header("accept").ends_with(".diff"))
    return {200, "diff --git a/w.txt b/w.txt\n+widget\n", {{"Content-Type", "text/plain"}}};
  if (t == "/api/repos/acme/widgets/pulls/42")
    return FakeAnswer::json(200, R"({"state":"open","head":{"ref":"widgets","sha":"abc"},
      "base":{"ref":"main"},"merged":false})");
  if (t.find("/check-runs") != std::string::npos)
    return FakeAnswer::json(200, R"({"check_runs":[]})");
  if (t.starts_with("/api/repos/acme/widgets/pulls/42/reviews")) return FakeAnswer::json(200, "[]");
  return FakeAnswer::json(404, R"({"message":"Not Found"})");
}

TEST_F(DiffEndToEnd, APullRequestsReviewSummaryShownAndKept) {
  if (!have_secret_service()) GTEST_SKIP() << "no Secret Service here";
  testing::SecretService keyring;
  ASSERT_TRUE(keyring.ready());
  testing::FakeGitHub fake;
  fake.handle(github);
  for (auto& e : keyring.env()) app.env.push_back(e);
  app.env.push_back("ZINDO_GITHUB_API_URL=" + fake.url("/api/"));
  app.env.push_back("ZINDO_GITHUB_WEB_URL=" + fake.url(""));
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(s().wait_for("[data-testid=open-prs]"));
  s().invoke("github_store_pat", {{"token", kToken}});

  auto open_pr = [&] {
    s().click("[data-testid=open-prs]");
    ASSERT_TRUE(s().wait_for("[data-testid=pr-row][data-number='42']"));
    s().click("[data-testid=pr-row]");
    ASSERT_TRUE(s().wait_for("[data-testid=pr-diff]"));
  };
  open_pr();
  ASSERT_TRUE(s().wait_for("[data-testid=review-summary][data-state=none]"));
  s().click("[data-testid=review-summarize]");
  ASSERT_TRUE(s().wait_for("[data-testid=review-summary][data-state=stored]", 40s))
      << s().text_of("[data-testid=review-summary]").dump();
  EXPECT_EQ(s().text_of("[data-testid=review-summary-text]"),
            "Looks correct with one nit\n- widget has no test");
  Json kept = s().invoke("pr_review_get_summaries");
  EXPECT_EQ(kept["ok"]["acme/widgets#42"]["summary"],
            "Looks correct with one nit\n- widget has no test")
      << kept.dump();

  // Shown again with the pull request in a new run of the program.
  ASSERT_TRUE(app.start_again());
  ASSERT_TRUE(s().wait_for("[data-testid=open-prs]"));
  open_pr();
  ASSERT_TRUE(s().wait_for("[data-testid=review-summary][data-state=stored]"));
  EXPECT_EQ(s().text_of("[data-testid=review-summary-text]"),
            "Looks correct with one nit\n- widget has no test");
}

}  // namespace
}  // namespace zindo
