// Pull-request checkout and conflict analysis on real repositories: a bare origin holding
// `refs/pull/<N>/head` refs the tests push, and a clone of it.
#include "desktop/pr_checkout.hpp"

#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "core/paths.hpp"
#include "desktop/pr_queue.hpp"
#include "desktop/tests/fake_github.hpp"
#include "desktop/tests/git_fixture.hpp"
#include "desktop/tests/loopback_server.hpp"
#include "desktop/tests/test_app.hpp"

namespace zindo::desktop::pr_checkout {
namespace {

class PrCheckout : public GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    std::tie(origin_, clone_) = origin_and_clone();
    seed_ = tmp() / "seed";
  }
  // Pushes a commit on top of main as pull request `n`, changing `files` to `text`.
  void push_pr(int n, const std::vector<std::string>& files, const std::string& text) {
    std::string script = "git checkout -q -B pr-work main";
    for (const auto& f : files) script += " && echo '" + text + "' > " + f;
    script += " && git add -A && git commit -qm pr && git push -qf origin HEAD:refs/pull/" +
              std::to_string(n) + "/head && git checkout -q main";
    sh(seed_, script);
  }
  void push_main(const std::vector<std::string>& files, const std::string& text) {
    std::string script = "git checkout -q main";
    for (const auto& f : files) script += " && echo '" + text + "' > " + f;
    sh(seed_, script + " && git add -A && git commit -qm base && git push -q origin main");
  }
  std::string zindo_refs(const fs::path& repo) { return sh(repo, "git for-each-ref refs/zindo/"); }
  // GitHub, as `fake`, says pull request 7 of o/r conflicts with main; it is queued.
  void queue_dirty_pr(testing::FakeGitHub& fake) {
    fake.handle([](const testing::FakeRequest& r) {
      if (r.target == "/api/repos/o/r/pulls/7")
        return testing::FakeAnswer::json(200, R"({"mergeable":false,"mergeable_state":"dirty",
          "head":{"ref":"feature","sha":"abc"},"base":{"ref":"main"}})");
      return testing::FakeAnswer::json(404, "{}");
    });
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", (tmp() / "no-runtime").c_str(), 1);
    write_file(tmp() / "gh", "#!/bin/sh\necho tok\n");
    ::chmod((tmp() / "gh").c_str(), 0755);
    github::Settings s;
    s.api_root = fake.url("/api/");
    s.token_file = tmp() / "no-token-file";
    s.gh_locations = {(tmp() / "gh").string()};
    github::configure(s);
    fs::remove(pr_watch::state_file());
    ASSERT_TRUE(pr_watch::queue_add("o/r", 7, "seven"));
  }

  fs::path origin_, clone_, seed_;
};

TEST_F(PrCheckout, ConflictsListBothFilesAndLeaveNoTemporaryRefs) {
  // A name git would quote in its line form comes back as the file's own name.
  push_pr(7, {"a.txt", "b.txt", "\u00fcn\u00ef.txt"}, "theirs");
  push_main({"a.txt", "b.txt", "\u00fcn\u00ef.txt"}, "ours");
  auto files = analyze_pr_conflicts(clone_.string(), 7, "main");
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(*files, (std::vector<std::string>{"a.txt", "b.txt", "\u00fcn\u00ef.txt"}));
  EXPECT_EQ(zindo_refs(clone_), "");
  EXPECT_EQ(sh(clone_, "git status --porcelain"), "") << "the working tree is untouched";

  push_pr(8, {"c.txt"}, "new");
  auto clean = analyze_pr_conflicts(clone_.string(), 8, "main");
  ASSERT_TRUE(clean) << clean.error().message;
  EXPECT_TRUE(clean->empty());
  EXPECT_EQ(zindo_refs(clone_), "");

  // A base that does not exist fails the fetch after the pull request's ref may be written.
  auto missing = analyze_pr_conflicts(clone_.string(), 7, "no-such-branch");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "git fetch failed");
  EXPECT_EQ(zindo_refs(clone_), "");
}

TEST_F(PrCheckout, InspectionListsTheConflictsOfADirtyPullRequestFromItsClone) {
  push_pr(7, {"a.txt", "b.txt"}, "theirs");
  push_main({"a.txt", "b.txt"}, "ours");
  testing::FakeGitHub fake;
  queue_dirty_pr(fake);

  auto rows = pr_queue::inspect({{"o/r", clone_.string()}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].mergeable, false);
  EXPECT_EQ(rows[0].conflict_files, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(zindo_refs(clone_), "");
  // A path that would reach git cut at a NUL names no clone.
  auto cut = pr_queue::inspect({{"o/r", clone_.string() + std::string("\0/elsewhere", 11)}});
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_TRUE(cut[0].conflict_files.empty());
}

TEST_F(PrCheckout, InspectionOfACloneWhoseOriginNeverAnswersEndsAndLeavesNoHelper) {
  testing::FakeGitHub fake;
  queue_dirty_pr(fake);
  LoopbackServer silent(LoopbackServer::Mode::Silent);
  sh(clone_, "git remote set-url origin '" + silent.url() + "'");
  auto start = std::chrono::steady_clock::now();
  auto rows = pr_queue::inspect({{"o/r", clone_.string()}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(45));
  EXPECT_GE(silent.connections(), 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].mergeable_state, "dirty");
  EXPECT_TRUE(rows[0].conflict_files.empty());
  // git's HTTP helper went with the fetch.
  EXPECT_TRUE(none_left_mentioning(silent.url()));
  auto direct = analyze_pr_conflicts(clone_.string(), 7, "main");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message, "git fetch failed: no answer from origin within 30 s");
  EXPECT_EQ(zindo_refs(clone_), "");
}

TEST_F(PrCheckout, BadBaseRefsAreRefusedBeforeGitRuns) {
  // Without an origin any git run would fail the fetch; these never get that far.
  fs::path plain = repo("plain");
  for (const std::string& base :
       {std::string("HEAD"), std::string("-x"), std::string(""), std::string("main:refs/heads/x"),
        std::string("*"), std::string("a\0b", 3)}) {
    auto r = analyze_pr_conflicts(plain.string(), 1, base);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid base ref: '" + base + "'");
  }
  auto no_origin = analyze_pr_conflicts(plain.string(), 1, "main");
  ASSERT_FALSE(no_origin);
  EXPECT_EQ(no_origin.error().message, "git fetch failed");
}

TEST_F(PrCheckout, CheckoutInTheRepositoryNamesTheBranchAfterTheHeadOrTheNumber) {
  push_pr(42, {"a.txt"}, "pr");
  ASSERT_TRUE(checkout_pr(clone_.string(), 42, ""));
  EXPECT_EQ(sh(clone_, "git rev-parse --abbrev-ref HEAD"), "pr-42\n");
  EXPECT_EQ(read_file(clone_ / "a.txt"), "pr\n");
  ASSERT_TRUE(checkout_pr(clone_.string(), 42, "feature/x"));
  EXPECT_EQ(sh(clone_, "git rev-parse --abbrev-ref HEAD"), "feature/x\n");

  for (const std::string& bad : {std::string("-f"), std::string("HEAD"), std::string("a\0b", 3)}) {
    auto r = checkout_pr(clone_.string(), 42, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid branch name: '" + bad + "'");
  }
  EXPECT_EQ(checkout_pr(clone_.string(), 99, "").error().message, "git fetch failed");
  // A branch another worktree has checked out is not moved under it: the review branch it is.
  sh(clone_, "git worktree add -q -b busy ../busy-tree main");
  std::string busy = sh(clone_, "git rev-parse busy");
  ASSERT_TRUE(checkout_pr(clone_.string(), 42, "busy"));
  EXPECT_EQ(sh(clone_, "git rev-parse --abbrev-ref HEAD"), "review/pr-42\n");
  EXPECT_EQ(sh(clone_, "git rev-parse busy"), busy);
  // ... and when that one is checked out elsewhere too, nothing is.
  sh(clone_, "git checkout -q main");
  sh(tmp() / "busy-tree", "git checkout -q review/pr-42");
  EXPECT_EQ(checkout_pr(clone_.string(), 42, "busy").error().message, "git checkout failed");
  sh(tmp() / "busy-tree", "git checkout -q busy");
  write_file(clone_ / "a.txt", "local change\n");
  push_pr(43, {"a.txt"}, "other");
  EXPECT_EQ(checkout_pr(clone_.string(), 43, "").error().message, "git checkout failed");
}

// A fork's head branch named like a branch of the user's own, which holds a commit nothing
// else has: both checkouts leave it where it is and use the review branch. A branch already at
// the pull request's head keeps its name.
TEST_F(PrCheckout, AHeadNamedLikeALocalBranchNeverMovesIt) {
  push_pr(5, {"a.txt"}, "fork");
  const std::string head = sh(seed_, "git rev-parse pr-work");
  struct Form {
    const char* name;
    // Checks out pull request 5 with `ref` in `clone`; answers the branch now holding it.
    std::function<core::Result<std::string>(const fs::path&, const std::string&)> checkout;
  };
  const std::vector<Form> forms = {
      {"inplace",
       [&](const fs::path& clone, const std::string& ref) -> core::Result<std::string> {
         ZTRY(checkout_pr(clone.string(), 5, ref));
         return sh(clone, "git rev-parse --abbrev-ref HEAD");
       }},
      {"worktree",
       [&](const fs::path& clone, const std::string& ref) -> core::Result<std::string> {
         auto made = ZTRY(checkout_pr_worktree(clone.string(), 5, ref));
         EXPECT_EQ(sh(made.path, "git rev-parse HEAD"), head);
         return made.branch + "\n";
       }},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string name = std::string("clone-") + form.name;
    sh(tmp(), "git clone -q origin.git " + name);
    const fs::path clone = tmp() / name;
    sh(clone,
       "echo mine > m.txt && git add m.txt && git commit -qm mine && git checkout -q -b other "
       "origin/main && git branch at-head " +
           head);
    const std::string mine = sh(clone, "git rev-parse main");

    auto branch = form.checkout(clone, "main");
    ASSERT_TRUE(branch) << branch.error().message;
    EXPECT_EQ(*branch, "review/pr-5\n");
    EXPECT_EQ(sh(clone, "git rev-parse main"), mine);
    EXPECT_EQ(sh(clone, "git rev-parse review/pr-5"), head);

    if (std::string(form.name) == "inplace") sh(clone, "git checkout -q other");
    fs::remove_all(core::paths::shared_data_dir() / "worktrees");
    auto same = form.checkout(clone, "at-head");
    ASSERT_TRUE(same) << same.error().message;
    EXPECT_EQ(*same, "at-head\n");
  }
}

TEST_F(PrCheckout, ReviewWorktreesAreReusedAndFallBackToTheReviewBranch) {
  push_pr(42, {"a.txt"}, "v1");
  fs::path folder = core::paths::shared_data_dir() / "worktrees" / "clone-pr-42";
  testing::TestApp t;
  auto first = t.run("github_checkout_pr_worktree",
                     {{"repoPath", clone_.string()}, {"number", 42}, {"headRef", ""}});
  ASSERT_TRUE(first->ok) << first->body;
  EXPECT_EQ(first->body,
            core::OrderedJson({{"path", folder.string()}, {"branch", "pr-42"}}).dump());
  EXPECT_EQ(read_file(folder / "a.txt"), "v1\n");

  // New commits on the pull request: the same folder moves to them.
  push_pr(42, {"a.txt"}, "v2");
  auto second = checkout_pr_worktree(clone_.string(), 42, "");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->path, folder.string());
  EXPECT_EQ(read_file(folder / "a.txt"), "v2\n");

  // The head branch is checked out in the user's own repository: the review branch it is,
  // and the user's branch stays where it was.
  sh(clone_, "git checkout -q -b feature/x");
  std::string mine = sh(clone_, "git rev-parse feature/x");
  auto fallback = checkout_pr_worktree(clone_.string(), 42, "feature/x");
  ASSERT_TRUE(fallback) << fallback.error().message;
  EXPECT_EQ(fallback->branch, "review/pr-42");
  EXPECT_EQ(sh(clone_, "git rev-parse feature/x"), mine);

  // Uncommitted changes the checkout would overwrite: refused, and left as they are.
  write_file(folder / "a.txt", "mine\n");
  push_pr(42, {"a.txt"}, "v3");
  auto dirty = checkout_pr_worktree(clone_.string(), 42, "");
  ASSERT_FALSE(dirty);
  EXPECT_EQ(dirty.error().message,
            "couldn't reuse the existing review worktree \u2014 it may have uncommitted changes");
  EXPECT_EQ(read_file(folder / "a.txt"), "mine\n");

  // Deleted by hand: pruned and added again.
  fs::remove_all(folder);
  auto again = checkout_pr_worktree(clone_.string(), 42, "");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(read_file(folder / "a.txt"), "v3\n");

  EXPECT_EQ(checkout_pr_worktree(clone_.string(), 42, "-x").error().message,
            "invalid branch name: '-x'");
}

}  // namespace
}  // namespace zindo::desktop::pr_checkout
