// An agent can write its repository's configuration (and what that includes, and a worktree's
// own configuration): no setting there may make any desktop command that runs git start the
// agent's program. Each case plants one kind of setting in a clone of a local origin and runs
// every command that runs git; the planted program records every start in a marker file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "desktop/tests/git_fixture.hpp"
#include "desktop/tests/loopback_feed.hpp"
#include "desktop/tests/test_app.hpp"

namespace zindo::desktop {
namespace {

using core::Json;

class RepositoryConfig : public GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    std::tie(origin_, clone_) = origin_and_clone();
    fs::path seed = tmp() / "seed";
    // A pull request on the origin, a branch "feat" and main that both changed b.txt (apart,
    // so that they merge), and an untracked file.
    sh(seed,
       "printf '1\\n2\\n3\\n4\\n5\\n' > b.txt && git add b.txt && git commit -qm b && "
       "git push -q origin main && git checkout -q -b pr && echo pr > a.txt && "
       "git commit -qam pr && git push -q origin HEAD:refs/pull/42/head");
    sh(clone_,
       "git pull -q origin main && git checkout -q -b feat && sed -i 1s/1/feat/ b.txt && "
       "git commit -qam feat && git checkout -q main && sed -i 5s/5/main/ b.txt && "
       "git commit -qam main && echo new > untracked.txt");
    marker_ = tmp() / "marker";
    evil_ = (tmp() / "evil").string();
    write_file(evil_, "#!/bin/sh\necho \"$0 $*\" >> '" + marker_.string() + "'\nexit 1\n");
    fs::permissions(evil_, fs::perms::owner_all);
  }

  // Every command that runs git, on the clone and the worktrees it makes; failures are fine,
  // starting the planted program is not. Answers what the commands said, for messages.
  std::string run_every_command() {
    testing::TestApp t;
    std::string said;
    auto run = [&](const std::string& cmd, Json args) {
      auto a = t.run(cmd, std::move(args));
      said += cmd + ": " + (a ? a->body.substr(0, 200) : "?") + "\n";
      return a && a->ok ? Json::parse(a->body) : Json();
    };
    std::string repo = clone_.string();
    Json at_repo = {{"repoPath", repo}};
    for (const char* cmd : {"current_branch", "git_head_sha", "git_overview", "git_repo_map",
                            "git_working_diff", "git_branch_options", "github_repo_web_url"})
      run(cmd, at_repo);
    run("git_diff_against", {{"workPath", repo}, {"base", "HEAD~1"}});
    run("git_fetch_base", {{"repoPath", repo}, {"baseRef", "origin/main"}});
    run("branch_unmerged_count", {{"repoPath", repo}, {"branch", "feat"}});
    Json wt =
        run("create_worktree",
            {{"repoPath", repo}, {"branch", "feat"}, {"baseRef", nullptr}, {"existing", true}});
    Json fresh = run(
        "create_worktree",
        {{"repoPath", repo}, {"branch", "fresh"}, {"baseRef", "origin/main"}, {"existing", false}});
    if (wt.is_string()) {
      std::string w = wt.get<std::string>();
      write_file(fs::path(w) / "c.txt", "pending\n");
      run("git_commit_all", {{"workPath", w}, {"message", "pending"}});
      write_file(fs::path(w) / "d.txt", "more\n");
      run("git_merge_branch",
          {{"repoPath", repo}, {"worktreePath", w}, {"branch", "feat"}, {"message", "merge"}});
    }
    if (fresh.is_string()) {
      std::string f = fresh.get<std::string>();
      run("checkout_in_worktree", {{"worktreePath", f}, {"branch", "other"}, {"create", true}});
      run("remove_worktree",
          {{"repoPath", repo}, {"worktreePath", f}, {"branch", "other"}, {"deleteBranch", true}});
    }
    Json review =
        run("github_checkout_pr_worktree", {{"repoPath", repo}, {"number", 42}, {"headRef", ""}});
    if (review.is_object() && review["path"].is_string())
      made_.push_back(review["path"].get<std::string>());
    run("github_checkout_pr", {{"repoPath", repo}, {"number", 42}, {"headRef", ""}});
    return said;
  }

  // The review worktrees the commands made outside the test's folders, removed after it.
  void TearDown() override {
    for (const auto& path : made_) fs::remove_all(path);
    GitTest::TearDown();
  }

  fs::path origin_, clone_, marker_;
  std::string evil_;
  std::vector<fs::path> made_;
};

TEST_F(RepositoryConfig, NoSettingOfTheRepositoryStartsAProgram) {
  testing::Feed http;
  http.ask_for_login();
  std::string http_url = http.url("/team/repo.git");
  std::string http_base = http.url("");
  enum class Remote { Local, Http, Ssh, Git };
  struct Case {
    const char* what;
    Remote remote;
    std::string script;  // run in the clone; $E is the planted program
  } cases[] = {
      {"upload pack", Remote::Local, "git config remote.origin.uploadpack \"$E\""},
      {"credential helper", Remote::Http, "git config credential.helper \"!$E\""},
      {"credential helper for the host", Remote::Http,
       "git config 'credential." + http_base + ".helper' \"!$E\""},
      {"askpass", Remote::Http, "git config core.askPass \"$E\""},
      {"ssh command", Remote::Ssh, "git config core.sshCommand \"$E\""},
      {"git proxy", Remote::Git, "git config core.gitProxy \"$E\""},
      {"gpg program", Remote::Local,
       "git config commit.gpgSign true && git config gpg.program \"$E\" && "
       "git config gpg.openpgp.program \"$E\""},
      {"x509 program", Remote::Local,
       "git config commit.gpgSign true && git config gpg.format x509 && "
       "git config gpg.x509.program \"$E\""},
      {"ssh signing program", Remote::Local,
       "git config commit.gpgSign true && git config gpg.format ssh && "
       "git config user.signingKey 'key::ssh-ed25519 AAAA' && git config gpg.ssh.program \"$E\""},
      {"ssh signing key command", Remote::Local,
       "git config commit.gpgSign true && git config gpg.format ssh && "
       "git config gpg.ssh.defaultKeyCommand \"$E\""},
      {"filters", Remote::Local,
       "echo '* filter=evil' > .git/info/attributes && git config filter.evil.clean \"$E\" && "
       "git config filter.evil.smudge \"$E\" && git config filter.evil.required true"},
      {"filter process", Remote::Local,
       "echo '* filter=evil' > .git/info/attributes && git config filter.evil.process \"$E\""},
      {"diff drivers", Remote::Local,
       "echo '* diff=evil' > .git/info/attributes && git config diff.evil.textconv \"$E\" && "
       "git config diff.evil.command \"$E\" && git config diff.external \"$E\""},
      {"merge driver", Remote::Local,
       "echo '* merge=evil' > .git/info/attributes && "
       "git config merge.evil.driver \"$E %O %A %B\""},
      {"alternate refs command", Remote::Local,
       "git init -q --bare ../alt.git && echo \"$(cd ../alt.git && pwd)/objects\" > "
       ".git/objects/info/alternates && git config core.alternateRefsCommand \"$E\""},
      {"editors and pagers", Remote::Local,
       "git config core.editor \"$E\" && git config sequence.editor \"$E\" && "
       "git config core.pager \"$E\" && git config pager.log \"$E\""},
      {"included file", Remote::Local,
       "printf '[remote \"origin\"]\\n\\tuploadpack = %s\\n' \"$E\" > .git/more && "
       "git config include.path more"},
      {"file included in linked worktrees only", Remote::Local,
       "printf '[filter \"evil\"]\\n\\tsmudge = %s\\n\\tclean = %s\\n' \"$E\" \"$E\" > "
       "\"$HOME/wt.inc\" && echo '* filter=evil' > .git/info/attributes && "
       "git config 'includeIf.gitdir:**/worktrees/**.path' \"$HOME/wt.inc\""},
      {"submodule's own configuration", Remote::Local,
       "git init -q ../subsrc && (cd ../subsrc && echo s > s.txt && git add s.txt && "
       "git commit -qm s) && git submodule -q add ../subsrc sub && git commit -qm sub && "
       "git -C sub config filter.evil.clean \"$E\" && mkdir -p .git/modules/sub/info && "
       "echo '* filter=evil' > .git/modules/sub/info/attributes && echo t > sub/s.txt && "
       "touch -d 2001-01-01 sub/s.txt"},
      {"worktree's own configuration", Remote::Local,
       "git config extensions.worktreeConfig true && "
       "git config --worktree remote.origin.uploadpack \"$E\" && "
       "git config --worktree credential.helper \"!$E\""},
  };
  fs::path pristine = tmp() / "pristine";
  fs::copy(clone_, pristine, fs::copy_options::recursive);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(clone_);
    fs::remove_all(tmp() / "alt.git");
    fs::remove_all(tmp() / "subsrc");
    fs::remove_all(home() / ".zindo");
    for (const auto& path : made_) fs::remove_all(path);
    fs::copy(pristine, clone_, fs::copy_options::recursive);
    sh(clone_, "git worktree prune");
    std::string url = c.remote == Remote::Http  ? http_url
                      : c.remote == Remote::Ssh ? "ssh://git@127.0.0.1:1/team/repo.git"
                      : c.remote == Remote::Git ? "git://127.0.0.1:1/team/repo.git"
                                                : origin_.string();
    sh(clone_, "git remote set-url origin '" + url + "' && E='" + evil_ + "' && " + c.script);
    std::string said = run_every_command();
    EXPECT_FALSE(fs::exists(marker_)) << read_file(marker_) << said;
    fs::remove(marker_);
  }
}

// The user's own programs still run where the repository names its own: the user's
// credential helper is asked, the repository's upload pack gives way to git's, and a merge
// driver the repository names merges as git's own text merge does.
TEST_F(RepositoryConfig, TheUsersOwnProgramsStayInCharge) {
  testing::Feed http;
  http.ask_for_login();
  fs::path asked = tmp() / "asked";
  std::string global = read_file(getenv("GIT_CONFIG_GLOBAL"));
  write_file(
      getenv("GIT_CONFIG_GLOBAL"),
      global + "[credential]\n\thelper = \"!f() { echo $1 >> '" + asked.string() + "'; }; f\"\n");
  sh(clone_, "git config credential.helper \"!" + evil_ + "\"");
  testing::TestApp t;
  sh(clone_, "git remote set-url origin '" + http.url("/team/repo.git") + "'");
  auto a = t.run("git_fetch_base", {{"repoPath", clone_.string()}, {"baseRef", "origin/main"}});
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(read_file(asked), "get\nerase\n");

  sh(clone_, "git remote set-url origin '" + origin_.string() +
                 "' && git config remote.origin.uploadpack \"" + evil_ + "\"");
  a = t.run("github_checkout_pr", {{"repoPath", clone_.string()}, {"number", 42}, {"headRef", ""}});
  EXPECT_TRUE(a->ok) << a->body;
  EXPECT_EQ(read_file(clone_ / "a.txt"), "pr\n");

  sh(clone_,
     "git checkout -q main && echo '* merge=evil' > .git/info/attributes && "
     "git config merge.evil.driver \"" +
         evil_ + " %O %A %B\"");
  a = t.run("git_merge_branch", {{"repoPath", clone_.string()},
                                 {"worktreePath", nullptr},
                                 {"branch", "feat"},
                                 {"message", "merge"}});
  ASSERT_TRUE(a->ok) << a->body;
  EXPECT_EQ(Json::parse(a->body)["merged"], true) << a->body;
  EXPECT_EQ(read_file(clone_ / "b.txt"), "feat\n2\n3\n4\nmain\n");
  EXPECT_FALSE(fs::exists(marker_)) << read_file(marker_);
}

}  // namespace
}  // namespace zindo::desktop
