// The worktree commands, driven through the test driver program on real repositories with a
// local bare origin.
#include "desktop/worktree.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "desktop/git.hpp"
#include "desktop/tests/driver_client.hpp"
#include "desktop/tests/git_fixture.hpp"

namespace zindo::desktop {
namespace {

using Json = testing::DesktopDriver::Json;

// Each test gets its own driver with a data folder under the fixture's temporary folder. Most
// tests go through ok or err, which unwrap the driver's answer, and then ask git itself through
// sh, so that a command's answer is checked against what the repository really holds.
class WorktreeTest : public GitTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, before tmp() is asked for the driver's data folder.
    GitTest::SetUp();
    driver_ = std::make_unique<testing::DesktopDriver>(tmp() / "data");
  }
  void TearDown() override { driver_.reset(); }

  Json call(const std::string& cmd, const Json& args) { return driver_->call(cmd, args); }
  // The answer's value; the test fails on an error.
  Json ok(const std::string& cmd, const Json& args) {
    // A helper that returns a value cannot use ASSERT_, so an error answer is recorded as a
    // failure and a null Json goes back. A comparison with nullptr would then still match, but the
    // test has failed by that time.
    Json a = call(cmd, args);
    EXPECT_TRUE(a.contains("ok")) << cmd << " " << args.dump() << " -> " << a.dump();
    return a.contains("ok") ? a["ok"] : Json();
  }
  // The mirror of ok: an unexpected success is recorded as a failure and gives an empty string,
  // which differs from the messages the tests expect.
  std::string err(const std::string& cmd, const Json& args) {
    Json a = call(cmd, args);
    EXPECT_TRUE(a.contains("err")) << cmd << " " << args.dump() << " -> " << a.dump();
    return a.contains("err") ? a["err"].get<std::string>() : "";
  }
  // Counts the entries of git's listing, the main checkout included, so a repository without
  // further worktrees gives 1. The blank at the end of the search text keeps the folder name
  // "worktrees" in a path from being counted.
  size_t worktree_count(const fs::path& repo) {
    std::string list = sh(repo, "git worktree list --porcelain");
    size_t n = 0;
    // Stepping one past each match keeps find from returning the same entry for ever.
    for (size_t at = 0; (at = list.find("worktree ", at)) != std::string::npos; ++at) ++n;
    return n;
  }

 private:
  std::unique_ptr<testing::DesktopDriver> driver_;
};

TEST_F(WorktreeTest, NamesSuffixesAndExistingBranches) {
  auto [origin, clone] = origin_and_clone();
  fs::path root = home() / ".zindo" / "worktrees";
  // The blanks around the branch are dropped before use. The folder is the repository's folder
  // name, a "-" and the branch with "/" turned into "-", so "feat/x" gives clone-feat-x.
  Json a = ok("create_worktree", {{"repoPath", clone.string()},
                                  {"branch", " feat/x "},
                                  {"baseRef", "origin/main"},
                                  {"existing", false}});
  EXPECT_EQ(a, (root / "clone-feat-x").string());
  EXPECT_EQ(sh(root / "clone-feat-x", "git rev-parse --abbrev-ref HEAD"), "feat/x\n");

  // Taken names get -2, -3, ...; with -2 to -98 taken too, -99 is used and git decides.
  fs::create_directories(root / "clone-feat-y");
  // An empty folder made by hand is enough to take a name, no worktree has to be in it. The blank
  // base ref counts as none given.
  EXPECT_EQ(ok("create_worktree", {{"repoPath", clone.string()},
                                   {"branch", "feat/y"},
                                   {"existing", false},
                                   {"baseRef", "  "}}),
            (root / "clone-feat-y-2").string());
  // "feat.y" reduces to the same folder name as "feat/y". The plain name is the folder made by
  // hand and -2 is the worktree made just before, so -3 is the first free one.
  EXPECT_EQ(ok("create_worktree",
               {{"repoPath", clone.string()}, {"branch", "feat.y"}, {"existing", false}}),
            (root / "clone-feat-y-3").string());
  fs::create_directories(root / "clone-z");
  for (int n = 2; n <= 98; ++n) fs::create_directories(root / ("clone-z-" + std::to_string(n)));
  // The slash at the end of the repository path does not change the name taken from it.
  EXPECT_EQ(ok("create_worktree",
               {{"repoPath", clone.string() + "/"}, {"branch", "z"}, {"existing", false}}),
            (root / "clone-z-99").string());
  // git accepts an existing folder for a new worktree as long as it is empty. The file in it is
  // what makes git refuse -99 here.
  write_file(root / "clone-q-99" / "keep", "x");
  fs::create_directories(root / "clone-q");
  for (int n = 2; n <= 98; ++n) fs::create_directories(root / ("clone-q-" + std::to_string(n)));
  EXPECT_EQ(
      err("create_worktree", {{"repoPath", clone.string()}, {"branch", "q"}, {"existing", false}}),
      "'" + (root / "clone-q-99").string() + "' already exists");
  // git had made the branch before it refused the folder; the branch is gone again, so that a
  // retry can succeed, and the folders that were there are as they were.
  EXPECT_EQ(sh(clone, "git branch --list q"), "");
  EXPECT_TRUE(fs::exists(root / "clone-q-98"));
  // With the obstacle gone the same call must succeed. It asks for a new branch, so a branch q
  // left over from the refused attempt would make it fail.
  fs::remove_all(root / "clone-q-99");
  EXPECT_EQ(
      ok("create_worktree", {{"repoPath", clone.string()}, {"branch", "q"}, {"existing", false}}),
      (root / "clone-q-99").string());

  // One "-" per character outside letters, digits, "-" and "_", accented letters included.
  fs::path base = tmp() / "roots";
  // The accented letter is two bytes but gives one "-". Traced: "." and "/" give one each, then
  // the letter, "t" kept, then the letter again, which makes "fix-dots--t-". With baseDir set, the
  // folder lies there and not under the home folder.
  EXPECT_EQ(ok("create_worktree", {{"repoPath", clone.string()},
                                   {"branch", "fix.dots/\xC3\xA9t\xC3\xA9"},
                                   {"baseDir", base.string()},
                                   {"existing", false}}),
            (base / "clone-fix-dots--t-").string());

  // existing: the main checkout's branch answers the main checkout; a branch without a
  // worktree gets one, without -b and without the base ref.
  EXPECT_EQ(ok("create_worktree", {{"repoPath", clone.string()},
                                   {"branch", "main"},
                                   {"existing", true},
                                   {"carry", {"a.txt"}}}),
            clone.string());
  sh(clone, "git branch side");
  // The base ref names nothing that exists, so this call can only succeed if the ref is left out
  // for an existing branch.
  fs::path side = ok("create_worktree", {{"repoPath", clone.string()},
                                         {"branch", "side"},
                                         {"baseRef", "origin/nothing"},
                                         {"existing", true}})
                      .get<std::string>();
  EXPECT_EQ(side, (root / "clone-side").string());
  EXPECT_EQ(sh(side, "git rev-parse --abbrev-ref HEAD"), "side\n");
}

TEST_F(WorktreeTest, BranchesOfOneFolderNameMadeAtOnceEachGetAFolder) {
  auto [origin, clone] = origin_and_clone();
  // The first three names all reduce to the folder name clone-x-y, so the calls compete for the
  // same folder. Choosing a free name and making the worktree must not let two of them settle on
  // one path.
  const std::vector<std::string> names = {"x/y", "x-y", "x.y", "x_y/../y"};
  std::vector<std::future<core::Result<std::string>>> made;
  // std::launch::async gives each call a thread of its own; with the default policy the calls
  // could be put off until get() and run one after another.
  for (const auto& name : names)
    made.push_back(std::async(std::launch::async, [&clone, name] {
      return worktree::create(clone.string(), name, std::nullopt, std::nullopt, false);
    }));
  std::set<std::string> folders;
  for (size_t i = 0; i < names.size(); ++i) {
    auto path = made[i].get();
    if (names[i] == "x_y/../y") {
      EXPECT_FALSE(path);  // not a branch name git takes
      continue;
    }
    // A failed assertion leaves the test here, but the futures of std::async wait for their
    // threads when they are destroyed, so clone and names outlive the calls.
    ASSERT_TRUE(path) << names[i] << ": " << path.error().message;
    EXPECT_EQ(sh(*path, "git rev-parse --abbrev-ref HEAD"), names[i] + "\n");
    folders.insert(*path);
  }
  // Two branches in one folder would collapse into one entry of the set and give fewer than three.
  EXPECT_EQ(folders.size(), 3u);
}

TEST_F(WorktreeTest, AFolderDeletedByHandNoLongerHoldsItsBranch) {
  auto [origin, clone] = origin_and_clone();
  auto made = [&](const std::string& branch, bool existing) {
    return ok("create_worktree",
              {{"repoPath", clone.string()}, {"branch", branch}, {"existing", existing}})
        .get<std::string>();
  };
  fs::path first = made("hand", false);
  // This removes the folder but not git's own record of the worktree, which still says that the
  // branch is checked out there. The next call has to clear that record before git lets the branch
  // be used again.
  fs::remove_all(first);
  fs::path again = made("hand", true);
  EXPECT_EQ(sh(again, "git rev-parse --abbrev-ref HEAD"), "hand\n");
  // The main checkout and the new worktree; a stale record left behind would make it three.
  EXPECT_EQ(worktree_count(clone), 2u);

  // A locked one is not pruned: git's whole reason comes back, its remedy included.
  fs::path locked = made("kept", false);
  // The lock is set while the folder still exists, and the folder is deleted after it. git keeps
  // the record of a locked worktree when it prunes, so the branch stays held.
  sh(clone, "git worktree lock '" + locked.string() + "'");
  fs::remove_all(locked);
  EXPECT_EQ(err("create_worktree",
                {{"repoPath", clone.string()}, {"branch", "kept"}, {"existing", true}}),
            "'" + locked.string() +
                "' is a missing but locked worktree; use 'add -f -f' to override, or 'unlock' and "
                "'prune' or 'remove' to clear");
}

TEST_F(WorktreeTest, RefusedNamesAndRefsStartNoGit) {
  auto [origin, clone] = origin_and_clone();
  // A leading "-" would be read by git as an option, "@{" belongs to its revision syntax, and HEAD
  // is no branch of its own. The blanks are taken off before the check, so " HEAD " is refused and
  // reported as 'HEAD'.
  for (std::string bad : {"-x", "a@{b", "HEAD", " HEAD ", "--force"}) {
    EXPECT_EQ(err("create_worktree",
                  {{"repoPath", clone.string()}, {"branch", bad}, {"existing", false}}),
              "invalid branch name: '" + std::string(core::trim_white_space(bad)) + "'");
    // Merging applies the same rule to its branch and answers with the same words.
    EXPECT_EQ(
        err("git_merge_branch", {{"repoPath", clone.string()}, {"branch", bad}, {"message", ""}}),
        "invalid branch name: '" + std::string(core::trim_white_space(bad)) + "'");
  }
  EXPECT_EQ(err("create_worktree", {{"repoPath", clone.string()},
                                    {"branch", "ok"},
                                    {"baseRef", " -x "},
                                    {"existing", false}}),
            "invalid base ref: '-x'");
  // The refusals come before any folder is made: not even the root of the worktrees exists. The
  // next two checks show that no worktree and no branch was added either.
  EXPECT_FALSE(fs::exists(home() / ".zindo" / "worktrees"));
  EXPECT_EQ(worktree_count(clone), 1u);
  EXPECT_EQ(sh(clone, "git branch --format='%(refname:short)'"), "main\n");
  EXPECT_EQ(err("checkout_in_worktree",
                {{"worktreePath", clone.string()}, {"branch", " HEAD "}, {"create", false}}),
            "invalid branch name: 'HEAD'");
  // The path given is the main checkout, yet the error is about the branch, so the name is checked
  // before any removal is tried.
  EXPECT_EQ(err("remove_worktree", {{"repoPath", clone.string()},
                                    {"worktreePath", clone.string()},
                                    {"branch", "-D"},
                                    {"deleteBranch", true}}),
            "invalid branch name: '-D'");
  // `existing` has no default. Leaving it out fails while the arguments are read, before the
  // command itself starts.
  EXPECT_EQ(err("create_worktree", {{"repoPath", clone.string()}, {"branch", "x"}}),
            "invalid args `existing` for command `create_worktree`: command create_worktree "
            "missing required key existing");
}

TEST_F(WorktreeTest, CarryCopiesExactlyTheAllowedFiles) {
  auto [origin, clone] = origin_and_clone();
  // This folder is the target of the links below. It starts with one file and must still hold just
  // that one at the end.
  fs::path outside = tmp() / "outside";
  write_file(outside / "secret", "s");
  write_file(tmp() / "secret", "s");
  write_file(clone / ".env", "E");
  write_file(clone / ".env.local", "L");
  write_file(clone / "config" / "a.json", "{}");
  write_file(clone / "config" / "b.local.json", "{}");
  write_file(clone / "config" / "c.txt", "t");
  write_file(clone / "config" / "sub" / "d.json", "{}");
  write_file(clone / "a.txt", "changed here\n");  // tracked: the worktree's copy stays
  write_file(clone / "dd" / "x.env", "x");
  // Mode 750 is there to see whether the copy keeps its permissions. link.env and pipe.env match
  // "*.env" but are no regular files, and opening the pipe for reading would block until somebody
  // writes to it.
  sh(clone, "chmod 750 .env && ln -s '" + (outside / "secret").string() + "' link.env && ln -s '" +
                outside.string() + "' linkdir && mkfifo pipe.env");
  // The branch has dd as a symbolic link out of the worktree; nothing may be written through it.
  sh(clone, "git checkout -q -b trap && ln -s '" + outside.string() +
                "' dd2 && git add dd2 && git commit -qm trap && git checkout -q main");
  // On main there is no dd2 link any more, so this makes a real folder in the checkout. The same
  // path in the worktree is a link to the outside folder, and a copy by path alone would end up
  // there.
  write_file(clone / "dd2" / "y.env", "y");
  fs::path wt =
      ok("create_worktree",
         {{"repoPath", clone.string()},
          {"branch", "trap"},
          {"existing", true},
          {"carry",
           {".env", "./.env.local", "config/*.json", "../secret", "/etc/hosts", "sub/", "a.txt",
            "*.env", "linkdir/*", "dd/*", "dd2/*", "./././config/c.txt", "config/../../secret"}}})
          .get<std::string>();
  std::vector<std::string> copied;
  // The iterator does not follow links to folders, so dd2 is not entered and the outside file
  // cannot show up in the list.
  for (auto it = fs::recursive_directory_iterator(wt); it != fs::recursive_directory_iterator();
       ++it) {
    // The worktree's own .git entry is left out, as it comes from git and not from the carrying.
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    // is_regular_file looks through links, so the second test is needed to keep a link to a file
    // out of the list.
    if (it->is_regular_file() && !it->is_symlink())
      copied.push_back(fs::relative(it->path(), wt).string());
  }
  // Directory order is unspecified; sorting makes the comparison stable.
  std::ranges::sort(copied);
  EXPECT_EQ(copied, (std::vector<std::string>{".env", ".env.local", "a.txt", "config/a.json",
                                              "config/b.local.json", "config/c.txt", "dd/x.env"}));
  // The committed text, not the "changed here" of the main checkout: a file that is already in the
  // worktree is not overwritten.
  EXPECT_EQ(read_file(wt / "a.txt"), "one\n");
  EXPECT_EQ(fs::status(wt / ".env").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // Still only the secret: y.env was not written through the dd2 link.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(outside), {}).size(), 1u);
  EXPECT_TRUE(fs::is_symlink(wt / "dd2"));
}

TEST_F(WorktreeTest, CarryStopsAtFiftyFilesOrSixteenMebibytes) {
  auto [origin, clone] = origin_and_clone();
  // Sixty tiny files pass the limit on the number, and one file of 17,000,000 bytes passes the 16
  // MiB limit of 16,777,216 on its own.
  sh(clone,
     "mkdir many big small && for i in $(seq 1 60); do echo $i > many/f$i.c; done && "
     "head -c 17000000 /dev/zero > big/huge.bin && echo s > small/s.txt");
  // A missing folder counts as 0, because the directory iterator would throw on it.
  auto count = [](const fs::path& dir) {
    return fs::exists(dir) ? std::distance(fs::directory_iterator(dir), {}) : 0;
  };
  fs::path a = ok("create_worktree", {{"repoPath", clone.string()},
                                      {"branch", "a"},
                                      {"existing", false},
                                      {"carry", {"many/*", "small/*"}}})
                   .get<std::string>();
  EXPECT_EQ(count(fs::path(a) / "many"), 50);
  EXPECT_FALSE(fs::exists(fs::path(a) / "small"));
  fs::path b = ok("create_worktree", {{"repoPath", clone.string()},
                                      {"branch", "b"},
                                      {"existing", false},
                                      {"carry", {"big/*", "small/*"}}})
                   .get<std::string>();
  // The file that crosses the size limit is still copied whole, not cut off at 16 MiB; the
  // carrying ends after it.
  EXPECT_EQ(fs::file_size(fs::path(b) / "big" / "huge.bin"), 17000000u);
  EXPECT_FALSE(fs::exists(fs::path(b) / "small"));
}

TEST_F(WorktreeTest, CommitSwitchAndUnmergedCounts) {
  auto [origin, clone] = origin_and_clone();
  fs::path wt =
      ok("create_worktree", {{"repoPath", clone.string()}, {"branch", "work"}, {"existing", false}})
          .get<std::string>();
  // With nothing changed the command succeeds and answers false, as no commit was made.
  EXPECT_EQ(ok("git_commit_all", {{"workPath", wt.string()}, {"message", "nothing"}}), false);
  EXPECT_EQ(ok("branch_unmerged_count", {{"repoPath", clone.string()}, {"branch", "work"}}), 0);
  for (int i = 1; i <= 3; ++i) {
    write_file(wt / ("n" + std::to_string(i)), "x");
    // The message looks like a git option and has to reach git as text; the log line below reads
    // it back.
    EXPECT_EQ(ok("git_commit_all", {{"workPath", wt.string()}, {"message", "-n"}}), true);
  }
  // A name that is not UTF-8 is a change like any other.
  write_file(wt / "odd\xff", "x");
  EXPECT_EQ(ok("git_commit_all", {{"workPath", wt.string()}, {"message", "odd"}}), true);
  EXPECT_EQ(sh(wt, "git status --porcelain"), "");
  EXPECT_EQ(sh(wt, "git log -1 --format=%s HEAD~1"), "-n\n");
  // The three "-n" commits and the odd one are on no other branch yet.
  EXPECT_EQ(ok("branch_unmerged_count", {{"repoPath", clone.string()}, {"branch", "work"}}), 4);
  // A second branch at the same commit makes all four reachable from elsewhere, so the count for
  // work falls to 0. Unknown, option-like and empty names give 0 as well and no error.
  sh(clone, "git branch copy work");
  for (std::string b : {"work", "nothing", "-x", ""})
    EXPECT_EQ(ok("branch_unmerged_count", {{"repoPath", clone.string()}, {"branch", b}}), 0) << b;
  // The length is given because a plain literal would end at the zero byte and the message would
  // be just "a".
  EXPECT_EQ(err("git_commit_all", {{"workPath", wt.string()}, {"message", std::string("a\0b", 3)}}),
            "invalid commit message");

  // Switching has no value to report, so success is a null answer.
  EXPECT_EQ(ok("checkout_in_worktree",
               {{"worktreePath", wt.string()}, {"branch", "other"}, {"create", true}}),
            nullptr);
  EXPECT_EQ(sh(wt, "git rev-parse --abbrev-ref HEAD"), "other\n");
  EXPECT_EQ(err("checkout_in_worktree",
                {{"worktreePath", wt.string()}, {"branch", "nowhere"}, {"create", false}}),
            "invalid reference: nowhere");
}

TEST_F(WorktreeTest, MergeReportsConflictsAndLeavesTheRepositoryClean) {
  auto [origin, clone] = origin_and_clone();
  fs::path wt = ok("create_worktree",
                   {{"repoPath", clone.string()}, {"branch", "agent"}, {"existing", false}})
                    .get<std::string>();
  // Both files are left uncommitted on purpose: the merge command commits the worktree's changes
  // first, which is the "committed" in its answer.
  write_file(wt / "a.txt", "theirs\n");
  write_file(wt / "b.txt", "new\n");
  // Both sides now change a.txt in different ways, which is the conflict. b.txt is new on one side
  // only and merges without one.
  sh(clone, "echo ours > a.txt && git commit -qam ours");
  std::string head = sh(clone, "git rev-parse HEAD");
  Json r = ok("git_merge_branch", {{"repoPath", clone.string()},
                                   {"worktreePath", wt.string()},
                                   {"branch", "agent"},
                                   {"message", ""}});
  EXPECT_EQ(r.dump(), Json({{"committed", true},
                            {"merged", false},
                            {"conflicts", {"a.txt"}},
                            {"message", "CONFLICT (content): Merge conflict in a.txt"}})
                          .dump());
  // MERGE_HEAD exists while a merge is under way. Its absence, the empty status and the old HEAD
  // together show that the merge was undone.
  EXPECT_FALSE(fs::exists(clone / ".git" / "MERGE_HEAD"));
  EXPECT_EQ(sh(clone, "git status --porcelain"), "");
  EXPECT_EQ(sh(clone, "git rev-parse HEAD"), head);
  // The commit made in the worktree stays although the merge failed. An empty message gives this
  // default text.
  EXPECT_EQ(sh(wt, "git log -1 --format=%s"), "Merge branch 'agent'\n");

  // The agent resolves it its way; the merge then goes through with its message.
  sh(wt, "git merge -q -X theirs main -m sync");
  r = ok("git_merge_branch", {{"repoPath", clone.string()},
                              {"worktreePath", wt.string()},
                              {"branch", "agent"},
                              {"message", "take agent"}});
  // The worktree has no pending changes this time, hence "committed" is false. Json::array() is
  // needed because empty braces would give null and not an empty list.
  EXPECT_EQ(
      r,
      (Json{
          {"committed", false}, {"merged", true}, {"conflicts", Json::array()}, {"message", ""}}));
  // The last line of the output lists HEAD's parents, and two words there mean a merge commit.
  EXPECT_EQ(sh(clone, "git log -1 --format=%s%n%P | tail -1 | wc -w"), "2\n");
  EXPECT_EQ(read_file(clone / "b.txt"), "new\n");

  EXPECT_EQ(
      err("git_merge_branch", {{"repoPath", clone.string()}, {"branch", "main"}, {"message", ""}}),
      "'main' is the branch checked out here — nothing to merge into");
  // The worktree now stands on another branch than the one to be merged, with a file waiting to be
  // committed.
  sh(wt, "git switch -q -c elsewhere");
  write_file(wt / "pending", "x");
  EXPECT_EQ(
      err("git_merge_branch", {{"repoPath", clone.string()},
                               {"worktreePath", wt.string()},
                               {"branch", "agent"},
                               {"message", ""}}),
      wt.string() + " is on 'elsewhere', not 'agent' — put it back on its branch before merging");
  // The refusal came before the commit step, otherwise the file would have landed on 'elsewhere'.
  EXPECT_EQ(sh(wt, "git status --porcelain"), "?? pending\n");
  // An unknown branch is a refused merge, not an error.
  r = ok("git_merge_branch", {{"repoPath", clone.string()}, {"branch", "ghost"}, {"message", ""}});
  EXPECT_EQ(r["merged"], false);
  EXPECT_EQ(r["message"], "merge: ghost - not something we can merge");
}

TEST_F(WorktreeTest, RemoveKeepsADirtyWorktreeAndItsBranch) {
  auto [origin, clone] = origin_and_clone();
  fs::path wt =
      ok("create_worktree", {{"repoPath", clone.string()}, {"branch", "gone"}, {"existing", false}})
          .get<std::string>();
  write_file(wt / "untracked", "x");
  Json args = {{"repoPath", clone.string()},
               {"worktreePath", wt.string()},
               {"branch", "gone"},
               {"deleteBranch", true}};
  // One untracked file is enough for git to refuse, and the command does not force it. The branch
  // is to be deleted only once its worktree is gone, so it survives too.
  EXPECT_EQ(err("remove_worktree", args),
            "'" + wt.string() + "' contains modified or untracked files, use --force to delete it");
  EXPECT_TRUE(fs::exists(wt / "untracked"));
  EXPECT_EQ(sh(clone, "git branch --list gone --format='%(refname:short)'"), "gone\n");
  // A folder that looks like an option is still a folder.
  EXPECT_EQ(err("remove_worktree", {{"repoPath", clone.string()},
                                    {"worktreePath", "--force"},
                                    {"branch", ""},
                                    {"deleteBranch", false}}),
            "'--force' is not a working tree");
  EXPECT_TRUE(fs::exists(wt / "untracked"));

  fs::remove(wt / "untracked");
  // The same arguments succeed once the worktree has no changes, and the branch goes with it. git
  // will not delete a branch that is checked out in a worktree, so the folder has to go first.
  EXPECT_EQ(ok("remove_worktree", args), nullptr);
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_EQ(sh(clone, "git branch --list gone"), "");
  EXPECT_EQ(worktree_count(clone), 1u);
}

// Pure text functions, so no repository and no driver are needed. A path without a usable last
// part, the root or one that is not UTF-8, gives the name "repo".
TEST(WorktreeNames, FolderNamesAndPatterns) {
  EXPECT_EQ(worktree::folder_name("/src/shop", "feat/log in"), "shop-feat-log-in");
  EXPECT_EQ(worktree::folder_name("/src/shop//", "a_b-c"), "shop-a_b-c");
  EXPECT_EQ(worktree::folder_name("/", "x"), "repo-x");
  EXPECT_EQ(worktree::folder_name("/src/\xff", "x"), "repo-x");
  // "*" is the only wildcard: "?" and "[" stand for themselves. Unlike in a shell it also matches
  // a leading dot, and it may match nothing, as in "a**" on "a". The whole name has to match, and
  // "a*a" needs two separate letters.
  struct Case {
    std::string pattern, name;
    bool want;
  } cases[] = {
      {"*", ".hidden", true},
      {"*.json", ".json", true},
      {"a*a", "a", false},
      {"a*b*c", "abxc", true},
      {"a**", "a", true},
      {"x?", "xy", false},
      {"[ab]", "a", false},
      {"*.local.json", "b.local.json", true},
      {".env", ".env.local", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(worktree::name_matches(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
}

}  // namespace
}  // namespace zindo::desktop
