#include "desktop/git.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/db.hpp"
#include "core/tests/support/test_support.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"
#include "desktop/commands.hpp"
#include "desktop/tests/git_fixture.hpp"
#include "desktop/tests/loopback_server.hpp"
#include "shell/headless.hpp"

namespace zindo::desktop {
namespace {

// ---- runner -------------------------------------------------------------------------------

TEST_F(GitTest, RunnerTrimsTrailingWhiteSpaceAndRejectsFailuresAndNonUtf8) {
  fs::path dir = repo();
  sh(dir,
     "git config alias.pad '!printf \"  main \\t\\r\\n\\n\"' && "
     "git config alias.fail1 '!echo some text; exit 1' && "
     "git config alias.bytes '!printf \"ok\\377\"' && "
     "git config alias.nbsp '!printf \"x\\302\\240\\342\\200\\251\"'");
  EXPECT_EQ(git::git(dir.string(), {"pad"}), "  main");
  EXPECT_EQ(git::git(dir.string(), {"nbsp"}), "x");
  EXPECT_EQ(git::git(dir.string(), {"fail1"}), std::nullopt);
  EXPECT_EQ(git::git(dir.string(), {"bytes"}), std::nullopt);
  EXPECT_EQ(git::git((tmp() / "missing").string(), {"status"}), std::nullopt);
  // An empty folder argument would make git answer for the desktop's own directory.
  EXPECT_EQ(git::git("", {"rev-parse", "--show-toplevel"}), std::nullopt);
  // The folder is always -C's value, never an option of git's own.
  EXPECT_EQ(git::git("--version", {"status"}), std::nullopt);

  auto direct = git::run_direct(dir.string(), {"fail1"});
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->exit_code, 1);
  EXPECT_EQ(direct->out, "some text\n");
}

TEST_F(GitTest, RunnerIgnoresInheritedRepositoryVariables) {
  fs::path a = repo("a");
  fs::path b = repo("b");
  setenv("GIT_DIR", (b / ".git").c_str(), 1);
  setenv("GIT_WORK_TREE", b.c_str(), 1);
  setenv("GIT_INDEX_FILE", (b / ".git/index").c_str(), 1);
  auto top = git::git(a.string(), {"rev-parse", "--show-toplevel"});
  unsetenv("GIT_DIR");
  unsetenv("GIT_WORK_TREE");
  unsetenv("GIT_INDEX_FILE");
  EXPECT_EQ(top, a.string());
}

TEST_F(GitTest, RunnerDrainsLargeOutputOnBothStreams) {
  fs::path dir = repo();
  sh(dir,
     "git config alias.flood '!head -c 300000 /dev/zero | tr \"\\\\0\" x; "
     "head -c 300000 /dev/zero | tr \"\\\\0\" y >&2'");
  auto run =
      git::run_direct(dir.string(), {"flood"}, {.env = {}, .deadline = std::chrono::seconds(20)});
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->success());
  EXPECT_EQ(run->out.size(), 300000u);
  EXPECT_EQ(run->err.size(), 300000u);
}

TEST_F(GitTest, DeadlineKillsTheWholeProcessGroup) {
  fs::path dir = repo();
  fs::path pidfile = tmp() / "sleeper.pid";
  // git starts a shell which starts a sleeper of its own: all three must end.
  sh(dir, "git config alias.hang '!sleep 60 & echo $! > \"" + pidfile.string() + "\"; wait'");
  auto start = std::chrono::steady_clock::now();
  auto run = git::run_direct(dir.string(), {"hang"},
                             {.env = {}, .deadline = std::chrono::milliseconds(700)});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  EXPECT_FALSE(run->success());
  EXPECT_LT(took, std::chrono::seconds(10));
  pid_t sleeper = std::stoi(read_file(pidfile));
  for (int i = 0; i < 100 && alive(sleeper); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(sleeper));
}

TEST(FirstErrorLine, ChoosesTheLineAUserShouldSee) {
  struct Case {
    std::string err, want;
  } cases[] = {
      {"hint: try this\nfatal: not a git repository\n", "not a git repository"},
      {"warning: one\nsomething else\r\nlast words\n", "last words"},
      {"", "git commit failed"},
      {" \n\t\n\r\n", "git commit failed"},
      {"error: fatal: both\n", "fatal: both"},
      {"fatal: fatal: twice\n", "twice"},
      {"Auto-merging a\nCONFLICT (content): Merge conflict in a\n",
       "CONFLICT (content): Merge conflict in a"},
      {"  error: padded  \n", "padded"},
      {"bad \xff byte\n", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(git::first_error_line(c.err, "git commit failed"), c.want) << c.err;
}

TEST_F(GitTest, ValidBranchNameRefusesOptionsAndSpecialNames) {
  fs::path dir = repo();
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"feature/x", true},
      {"  spaced  ", true},
      {"head", true},
      {"-rf", false},
      {"@", false},
      {"HEAD", false},
      {"a@{1}", false},
      {"", false},
      {"   ", false},
      {"a..b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(git::valid_branch_name(dir.string(), c.name), c.ok) << c.name;
}

TEST_F(GitTest, CurrentBranchAndHeadSha) {
  fs::path dir = repo();
  std::string sha = sh(dir, "git rev-parse HEAD");
  sha.pop_back();
  EXPECT_EQ(git::current_branch(dir.string()), "main");
  EXPECT_EQ(git_head_sha(dir.string()), sha);

  sh(dir, "git checkout -q --detach");
  std::string abbrev = sh(dir, "git rev-parse --short HEAD");
  abbrev.pop_back();
  EXPECT_EQ(current_branch(dir.string()), "detached@" + abbrev);

  fs::path empty = tmp() / "empty";
  fs::create_directories(empty);
  sh(empty, "git init -q");
  EXPECT_EQ(git::current_branch(empty.string()), std::nullopt);
  EXPECT_EQ(git_head_sha(empty.string()), "");
  EXPECT_EQ(current_branch((tmp() / "nowhere").string()), "");
}

// ---- overview -----------------------------------------------------------------------------

const GitFileChange* change_for(const GitOverview& o, std::string_view path) {
  for (const auto& c : o.changes)
    if (c.path == path) return &c;
  return nullptr;
}

struct WantChange {
  std::string path, status;
  bool staged;
};

// The overview lists exactly these changes, in any order.
void expect_changes(const GitOverview& o, const std::vector<WantChange>& wants) {
  EXPECT_EQ(o.changes.size(), wants.size());
  for (const auto& w : wants) {
    const GitFileChange* c = change_for(o, w.path);
    ASSERT_NE(c, nullptr) << w.path;
    EXPECT_EQ(c->status, w.status) << w.path;
    EXPECT_EQ(c->staged, w.staged) << w.path;
  }
}

TEST_F(GitTest, OverviewOutsideAnyRepositoryAndOfABareOne) {
  sh(tmp(), "mkdir plain && git init -q --bare bare.git");
  for (const char* name : {"plain", "bare.git"}) {
    GitOverview o = git::overview((tmp() / name).string());
    EXPECT_FALSE(o.is_repo) << name;
    EXPECT_EQ(o.branch, "");
    EXPECT_EQ(o.upstream, std::nullopt);
    EXPECT_TRUE(o.changes.empty());
    EXPECT_TRUE(o.commits.empty());
    RepoMap m = git::repo_map((tmp() / name).string());
    EXPECT_FALSE(m.is_repo);
    EXPECT_TRUE(m.worktrees.empty());
    EXPECT_TRUE(m.branches.empty());
    EXPECT_FALSE(git::branch_options((tmp() / name).string()).is_repo);
  }
}

TEST_F(GitTest, OverviewOfAnEmptyRepositoryListsUntrackedFilesOneByOne) {
  fs::path dir = tmp() / "empty";
  fs::create_directories(dir);
  sh(dir, "git init -q && mkdir sub && touch sub/x sub/y top");
  GitOverview o = git::overview(dir.string());
  EXPECT_TRUE(o.is_repo);
  EXPECT_EQ(o.branch, "");
  EXPECT_TRUE(o.commits.empty());
  ASSERT_EQ(o.changes.size(), 3u);
  for (const auto& c : o.changes) {
    EXPECT_EQ(c.status, "?");
    EXPECT_FALSE(c.staged);
  }
  EXPECT_NE(change_for(o, "sub/x"), nullptr);
}

TEST_F(GitTest, OverviewChangeCodesFromBothColumns) {
  fs::path dir = repo();
  sh(dir,
     "for f in old both wt tc; do echo $f > $f; done && git add . && git commit -qm files && "
     "git mv old new && "
     "echo staged >> both && git add both && echo again >> both && "
     "echo change >> wt && "
     "echo fresh > added && git add added && echo more >> added && "
     "rm tc && ln -s a.txt tc && git add tc && "
     "git rm -q a.txt && echo u > untracked");
  GitOverview o = git::overview(dir.string());
  std::vector<WantChange> wants = {
      {"new", "R", true}, {"both", "M", true},  {"wt", "M", false},        {"added", "A", true},
      {"tc", "M", true},  {"a.txt", "D", true}, {"untracked", "?", false},
  };
  expect_changes(o, wants);
}

TEST_F(GitTest, OverviewMarksUnmergedPaths) {
  fs::path dir = repo();
  sh(dir,
     "git checkout -qb side && echo side > a.txt && git commit -qam side && "
     "git checkout -q main && echo main > a.txt && git commit -qam main && "
     "(git merge -q side >/dev/null 2>&1 || true)");
  GitOverview o = git::overview(dir.string());
  ASSERT_EQ(o.changes.size(), 1u);
  EXPECT_EQ(o.changes[0].status, "U");
  EXPECT_TRUE(o.changes[0].staged);

  // Added on both sides ("AA") is unmerged as well.
  fs::path added = repo("added");
  sh(added,
     "git checkout -qb left && echo l > both && git add both && git commit -qm left && "
     "git checkout -q main && echo r > both && git add both && git commit -qm right && "
     "(git merge -q left >/dev/null 2>&1 || true)");
  EXPECT_EQ(sh(added, "git status --porcelain"), "AA both\n");
  o = git::overview(added.string());
  ASSERT_NE(change_for(o, "both"), nullptr);
  EXPECT_EQ(change_for(o, "both")->status, "U");
}

TEST_F(GitTest, OverviewCommitsUpstreamAndDecorations) {
  auto [origin, clone] = origin_and_clone();
  fs::path other = tmp() / "other";
  sh(tmp(), "git clone -q '" + origin.string() + "' other");
  sh(other, "echo o >> a.txt && git commit -qam theirs && git push -q origin main");
  sh(clone,
     "git tag stable && git fetch -q && echo 1 > b && git add b && git commit -qm mine1 && "
     "echo 2 >> b && git commit -qam 'mine 2' && git branch feature HEAD~1 && "
     "git push -q origin feature && git branch -D -q feature");

  GitOverview o = git::overview(clone.string());
  EXPECT_TRUE(o.is_repo);
  EXPECT_EQ(o.branch, "main");
  EXPECT_EQ(o.upstream, "origin/main");
  EXPECT_EQ(o.ahead, 2u);
  EXPECT_EQ(o.behind, 1u);
  ASSERT_EQ(o.commits.size(), 3u);  // mine 2, mine1, first (theirs is not in HEAD)
  const GitCommit& top = o.commits[0];
  EXPECT_EQ(top.subject, "mine 2");
  EXPECT_EQ(top.author, "Tess Ter");
  EXPECT_TRUE(top.is_head);
  EXPECT_EQ(top.refs, std::vector<std::string>{"main"});
  EXPECT_EQ(top.hash.size(), 40u);
  EXPECT_TRUE(top.hash.starts_with(top.short_id));
  ASSERT_EQ(top.parents.size(), 1u);
  EXPECT_EQ(top.parents[0], o.commits[1].hash);
  EXPECT_FALSE(top.date.empty());
  // Only the remote-tracking branch points at mine1.
  EXPECT_EQ(o.commits[1].refs, std::vector<std::string>{"origin/feature"});
  EXPECT_FALSE(o.commits[1].is_head);
  EXPECT_TRUE(o.commits[2].parents.empty());
  EXPECT_EQ(o.commits[2].refs, std::vector<std::string>{"stable"});

  // HEAD -> main, origin/main, origin/HEAD and a tag on one commit: main and the tag remain.
  sh(clone, "git reset -q --hard origin/main && git tag v2");
  o = git::overview(clone.string());
  EXPECT_EQ(o.commits[0].refs, (std::vector<std::string>{"main", "v2"}));
  EXPECT_TRUE(o.commits[0].is_head);
  EXPECT_EQ(o.ahead, 0u);
  EXPECT_EQ(o.behind, 0u);

  // A detached head: is_head without a branch entry for HEAD.
  sh(clone, "git checkout -q --detach HEAD~1");
  o = git::overview(clone.string());
  EXPECT_TRUE(o.branch.starts_with("detached@"));
  EXPECT_EQ(o.upstream, std::nullopt);
  EXPECT_TRUE(o.commits[0].is_head);
  EXPECT_EQ(o.commits[0].refs, std::vector<std::string>{"stable"});

  // A shallow clone's boundary is decorated "grafted", which is not a ref.
  sh(tmp(), "git clone -q --depth 1 'file://" + origin.string() + "' shallow");
  o = git::overview((tmp() / "shallow").string());
  ASSERT_EQ(o.commits.size(), 1u);
  EXPECT_EQ(o.commits[0].refs, std::vector<std::string>{"main"});
}

TEST_F(GitTest, RecordsSerializeWithTheirKeysInOrder) {
  GitOverview o = git::overview(repo().string());
  auto j = o.to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"is_repo", "branch", "upstream", "ahead", "behind",
                                            "changes", "commits"}));
  EXPECT_TRUE(j["upstream"].is_null());
  EXPECT_EQ(j["commits"][0]["short"], o.commits[0].short_id);
  EXPECT_EQ(j["commits"][0]["refs"], core::OrderedJson::array({"main"}));
}

// Sends one request through the dispatcher and waits for its answer.
shell::Answer dispatch(const std::string& cmd, core::Json args) {
  shell::HeadlessShell sh;
  Runtime rt(2, 2);
  App app{sh, rt, std::make_shared<AppState>()};
  std::promise<shell::Answer> answer;
  shell::Request req;
  req.cmd = cmd;
  req.args = std::move(args);
  req.caller = {"main", "zindo://localhost"};
  req.respond = shell::Responder([&](shell::Answer a) { answer.set_value(std::move(a)); });
  EXPECT_TRUE(dispatch_command(app, req));
  return answer.get_future().get();
}

TEST_F(GitTest, CommandsAnswerThroughTheDispatcher) {
  // The answer is compared with one made a moment later: a commit of now could be "0 seconds
  // ago" in one and "1 second ago" in the other.
  setenv("GIT_COMMITTER_DATE", "2001-01-01T00:00:00Z", 1);
  fs::path dir = repo();
  unsetenv("GIT_COMMITTER_DATE");
  shell::Answer a = dispatch("git_overview", {{"repoPath", dir.string()}});
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(a.body, git::overview(dir.string()).to_json().dump());
  EXPECT_TRUE(a.body.starts_with("{\"is_repo\":true,\"branch\":\"main\",")) << a.body;

  a = dispatch("current_branch", {{"repoPath", (tmp() / "nowhere").string()}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, "\"\"");

  a = dispatch("git_diff_against", {{"workPath", dir.string()}, {"base", "-x"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "invalid base ref: '-x'");

  a = dispatch("git_fetch_base", {{"repoPath", dir.string()}, {"baseRef", "main"}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, "null");

  a = dispatch("git_diff_against", {{"workPath", dir.string()}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body,
            "invalid args `base` for command `git_diff_against`: command git_diff_against "
            "missing required key base");
}

// ---- repository map -----------------------------------------------------------------------

TEST_F(GitTest, RepoMapListsWorktreesWithFlagsAndCounts) {
  auto [origin, clone] = origin_and_clone();
  sh(clone,
     "echo x >> a.txt && touch n1 n2 && "
     "git worktree add -q ../wt-locked -b locked-branch && "
     "git worktree lock --reason 'on a usb disk' ../wt-locked && "
     "git worktree add -q ../wt-gone -b gone-branch && rm -rf ../wt-gone && "
     "git worktree add -q --detach ../wt-detached");
  sh(tmp() / "wt-locked", "touch extra");
  RepoMap m = git::repo_map(clone.string());
  EXPECT_TRUE(m.is_repo);
  ASSERT_EQ(m.worktrees.size(), 4u);
  const auto& main = m.worktrees[0];
  EXPECT_TRUE(main.is_main);
  EXPECT_EQ(main.path, clone.string());
  EXPECT_EQ(main.branch, "main");
  EXPECT_EQ(main.head.size(), 8u);
  EXPECT_EQ(main.dirty, 3u);
  EXPECT_EQ(main.ahead, 0u);
  // git lists the linked worktrees sorted by folder.
  const auto& detached = m.worktrees[1];
  EXPECT_TRUE(detached.detached);
  EXPECT_EQ(detached.branch, "");
  const auto& locked = m.worktrees[3];
  EXPECT_FALSE(locked.is_main);
  EXPECT_TRUE(locked.locked);
  EXPECT_EQ(locked.branch, "locked-branch");
  EXPECT_EQ(locked.dirty, 1u);
  const auto& gone = m.worktrees[2];
  EXPECT_TRUE(gone.prunable);
  EXPECT_EQ(gone.dirty, 0u);

  std::vector<std::string> names;
  for (const auto& b : m.branches) names.push_back(b.name);
  EXPECT_EQ(names, (std::vector<std::string>{"gone-branch", "locked-branch", "main"}));
  EXPECT_EQ(m.branches[0].worktree_path, std::nullopt);  // its folder was deleted
  EXPECT_EQ(m.branches[1].worktree_path, (tmp() / "wt-locked").string());
  EXPECT_EQ(m.branches[2].worktree_path, clone.string());
  EXPECT_EQ(m.to_json()["branches"][0]["worktree_path"], nullptr);
}

TEST_F(GitTest, RepoMapCountsAheadPerWorktree) {
  auto [origin, clone] = origin_and_clone();
  sh(clone,
     "git worktree add -q ../wt -b topic origin/main && cd ../wt && "
     "echo t > t && git add t && git commit -qm t1 && echo u >> t && git commit -qam t2");
  RepoMap m = git::repo_map(clone.string());
  ASSERT_EQ(m.worktrees.size(), 2u);
  EXPECT_EQ(m.worktrees[1].branch, "topic");
  EXPECT_EQ(m.worktrees[1].ahead, 2u);
  EXPECT_EQ(m.worktrees[1].behind, 0u);
  EXPECT_EQ(m.worktrees[1].dirty, 0u);
}

// ---- diffs --------------------------------------------------------------------------------

TEST_F(GitTest, WorkingDiffAppendsUntrackedFilesInOrder) {
  fs::path dir = repo();
  EXPECT_EQ(git_working_diff(dir.string()), "");

  sh(dir, "printf 'new\\n' > b-untracked");
  std::string only = sh(dir, "git diff --no-index -- /dev/null b-untracked || true");
  EXPECT_EQ(git::working_diff(dir.string()), only);

  sh(dir,
     "echo two >> a.txt && printf 'c\\n' > c-untracked && echo ignored > skip.log && "
     "echo '*.log' > .git/info/exclude");
  std::string tracked = sh(dir, "git diff HEAD");
  while (tracked.ends_with('\n')) tracked.pop_back();
  std::string c = sh(dir, "git diff --no-index -- /dev/null c-untracked || true");
  EXPECT_EQ(git::working_diff(dir.string()), tracked + "\n" + only + c);
}

// Names git quotes or that break line-based output, a raw byte in a name, a commit subject
// and a branch: each spoils only itself, and every read keeps the others.
TEST_F(GitTest, HostileNamesSpoilOnlyThemselves) {
  fs::path dir = repo();
  sh(dir,
     "echo r > moved && printf 'caf\\351 one\\n' > latin.txt && git add . && "
     "git commit -qm \"$(printf 'raw \\377 subject')\" && "
     "git branch 'a,b' && git branch \"$(printf 'caf\\351')\" && "
     "git mv moved 'c -> d.txt' && printf 'caf\\351 two\\n' >> latin.txt && "
     "echo s > 'sp ace.txt' && echo u > 'u\xc3\xb1i.txt' && echo q > 'q\"uote' && "
     "echo n > \"$(printf 'new\\nline')\" && echo l > \"$(printf 'raw\\351.txt')\"");
  const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
  GitOverview o = git::overview(dir.string());
  std::vector<WantChange> wants = {
      {"c -> d.txt", "R", true},          {"latin.txt", "M", false}, {"sp ace.txt", "?", false},
      {"u\xc3\xb1i.txt", "?", false},     {"q\"uote", "?", false},   {"new\nline", "?", false},
      {"raw" + bad + ".txt", "?", false},
  };
  expect_changes(o, wants);
  ASSERT_EQ(o.commits.size(), 2u);
  // git itself reads a subject that is not UTF-8 as Latin-1; whatever it prints, the list
  // keeps the commit and its neighbours.
  EXPECT_TRUE(o.commits[0].subject.starts_with("raw ")) << o.commits[0].subject;
  EXPECT_EQ(o.commits[0].refs, (std::vector<std::string>{"main", "caf" + bad, "a,b"}));
  EXPECT_EQ(o.commits[1].subject, "first");

  std::vector<std::string> names;
  for (const auto& b : git::local_branches(dir.string())) names.push_back(b.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a,b", "caf" + bad, "main"}));
  EXPECT_EQ(git::repo_map(dir.string()).worktrees.at(0).dirty, std::size(wants));

  // Both diffs show every file; the raw bytes of one are replaced, the rest kept.
  for (const std::string& text :
       {git::working_diff(dir.string()).value(), git::diff_against(dir.string(), "HEAD").value()}) {
    EXPECT_TRUE(core::is_valid_utf8(text));
    for (std::string_view part :
         {"+caf" + bad + " two", std::string("rename to c -> d.txt"),
          std::string("+++ b/sp ace.txt"), std::string("+++ \"b/u\\303\\261i.txt\""),
          std::string("+++ \"b/q\\\"uote\""), std::string("+++ \"b/new\\nline\""),
          std::string("+++ \"b/raw\\351.txt\"")}) {
      EXPECT_NE(text.find(part), std::string::npos) << part;
    }
  }
}

TEST_F(GitTest, WorktreePathWithALineFeed) {
  fs::path dir = repo();
  sh(dir,
     "git worktree add -q \"$(printf '../wt\\nline')\" -b side && echo x > \"$(printf "
     "'../wt\\nline/x')\"");
  std::string path = (tmp() / "wt\nline").string();
  RepoMap m = git::repo_map(dir.string());
  ASSERT_EQ(m.worktrees.size(), 2u);
  EXPECT_EQ(m.worktrees[1].path, path);
  EXPECT_EQ(m.worktrees[1].branch, "side");
  EXPECT_EQ(m.worktrees[1].head.size(), 8u);
  EXPECT_EQ(m.worktrees[1].dirty, 1u);
  ASSERT_EQ(m.branches.size(), 2u);
  EXPECT_EQ(m.branches[1].worktree_path, path);
}

// The throwaway-index form of the untracked diffs gives the per-file form's bytes, from the
// top of the work tree and from a folder inside it, for every kind of file.
TEST_F(GitTest, UntrackedDiffInOneRunMatchesTheFileByFileForm) {
  fs::path dir = repo();
  sh(dir,
     "printf 'bin\\0x' > b.bin && : > empty && ln -s a.txt link && printf x > noeol && "
     "chmod +x noeol && mkdir -p sub/deeper && echo s > sub/s.txt && echo d > sub/deeper/d && "
     "printf 'a\\r\\nb\\r\\n' > sub/crlf.txt && printf '*.txt text eol=lf\\n' > sub/.gitattributes "
     "&& "
     "echo 'trailing   ' > blanks && echo q > 'q\"uote' && echo '[ab]' > '[ab]' && echo a > a && "
     "echo '*' > '*' && echo u > \"$(printf 'raw\\351')\" && mkdir nested && "
     "git -C nested init -q && echo z > nested/z && echo dash > -dash");
  for (fs::path at : {dir, dir / "sub"}) {
    std::string batch = "prefix", per_file = "prefix";
    git::append_untracked(at.string(), batch);
    git::append_untracked_per_file(at.string(), per_file);
    EXPECT_EQ(batch, per_file) << at;
    EXPECT_NE(batch.find("+++ b/"), std::string::npos);
  }
}

// What the parsers rely on is pinned: the user's configuration and environment change no
// answer.
TEST_F(GitTest, UserConfigurationChangesNothingParsed) {
  setenv("GIT_COMMITTER_DATE", "2001-01-01T00:00:00Z", 1);  // a relative date that stays put
  fs::path dir = repo();
  sh(dir,
     "mkdir sub && echo s > sub/s && git add sub && git commit -qm sub && git tag v1 && "
     "echo two >> a.txt && echo n > sub/new && echo '*.txt diff=shout' > .gitattributes");
  auto answers = [&] {
    return git::overview(dir.string()).to_json().dump() + git::working_diff(dir.string()).value() +
           git::diff_against((dir / "sub").string(), "HEAD~1").value() +
           git::repo_map(dir.string()).to_json().dump();
  };
  const std::string plain = answers();
  fs::path marker = tmp() / "ran";
  std::string script = (tmp() / "tool").string();
  write_file(script, "#!/bin/sh\ntouch '" + marker.string() + "'\necho REPLACED\n");
  fs::permissions(script, fs::perms::owner_all);
  const char* global = getenv("GIT_CONFIG_GLOBAL");
  std::string base = read_file(global);
  struct Case {
    std::string config, env;
  } cases[] = {
      {"[color]\n\tui = always\n", ""},
      {"[diff]\n\tnoprefix = true\n", ""},
      {"[diff]\n\tmnemonicPrefix = true\n\trelative = true\n\tsubmodule = diff\n", ""},
      {"[diff]\n\texternal = " + script + "\n", ""},
      {"[diff \"shout\"]\n\ttextconv = " + script + "\n\tcommand = " + script + "\n", ""},
      {"[log]\n\tdecorate = full\n\tshowSignature = true\n", ""},
      {"", "GIT_EXTERNAL_DIFF"},
      {"", "GIT_DIFF_OPTS"},
  };
  for (const auto& c : cases) {
    write_file(global, base + c.config);
    if (!c.env.empty()) setenv(c.env.c_str(), c.env == "GIT_DIFF_OPTS" ? "-U0" : script.c_str(), 1);
    EXPECT_EQ(answers(), plain) << c.config << c.env;
    if (!c.env.empty()) unsetenv(c.env.c_str());
  }
  write_file(global, base);
  unsetenv("GIT_COMMITTER_DATE");
  EXPECT_FALSE(fs::exists(marker));
}

// An agent can write the repository's configuration: the desktop's reads never start a
// program it names there, and a fetch refuses its ext:: remote.
TEST_F(GitTest, RepositoryConfigurationRunsNoProgramOnReads) {
  fs::path dir = repo();
  fs::path marker = tmp() / "marker";
  std::string script = (tmp() / "evil").string();
  write_file(script, "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\ncat\n");
  fs::permissions(script, fs::perms::owner_all);
  sh(dir,
     "git branch -q feature && git worktree add -q ../linked feature && "
     "echo '* filter=evil diff=evil' > .gitattributes && echo change >> a.txt && "
     "echo new > untracked.txt && "
     "git config core.fsmonitor '" +
         script +
         "' && "
         "git config filter.evil.clean '" +
         script +
         "' && "
         "git config filter.evil.smudge '" +
         script +
         "' && "
         "git config filter.evil.required true && "
         "git config diff.evil.textconv '" +
         script +
         "' && "
         "git config diff.evil.command '" +
         script +
         "' && "
         "git config diff.external '" +
         script +
         "' && "
         "git config core.sshCommand '" +
         script +
         "' && "
         "git config core.hooksPath \"$(dirname '" +
         script +
         "')\" && "
         "cp '" +
         script + "' \"$(dirname '" + script +
         "')/reference-transaction\" && "
         "git config protocol.ext.allow always && "
         "git config remote.origin.url 'ext::" +
         script +
         " %S' && "
         "git config remote.origin.fetch '+refs/heads/*:refs/remotes/origin/*'");
  // The index is stale for a.txt, so status and diff hash it again (through the filter if
  // one were allowed to run).
  sh(dir, "touch -d '2001-01-01' a.txt");
  std::string d = dir.string();
  GitOverview o = git::overview(d);
  EXPECT_NE(change_for(o, "a.txt"), nullptr);
  EXPECT_EQ(git::repo_map(d).worktrees.size(), 2u);
  EXPECT_NE(git::working_diff(d).value().find("+change"), std::string::npos);
  EXPECT_NE(git::diff_against(d, "HEAD").value().find("+new"), std::string::npos);
  std::string per_file;
  git::append_untracked_per_file(d, per_file);
  EXPECT_NE(per_file.find("+new"), std::string::npos);
  (void)git::branch_options(d);
  (void)git::current_branch(d);
  (void)git::repo_identity(d);
  (void)git::valid_branch_name(d, "x");
  EXPECT_FALSE(git::fetch_base(d, "origin/main"));
  EXPECT_FALSE(fs::exists(marker)) << read_file(marker);
}

// A diff past the cap is an error, whichever part of it (the tracked changes, the untracked
// files in one run or file by file) passes it; git is stopped there, not read to its end.
TEST_F(GitTest, DiffsPastTheCapAreRefused) {
  const std::string too_large = "the diff is too large to show (over 64 MiB)";
  fs::path dir = repo();
  std::string d = dir.string();
  // About 69 MB of lines.
  sh(dir, "seq 1 9000000 > big.txt");
  for (bool tracked : {false, true}) {
    SCOPED_TRACE(tracked ? "tracked" : "untracked");
    if (tracked) sh(dir, "git add big.txt");
    auto working = git::working_diff(d);
    ASSERT_FALSE(working);
    EXPECT_EQ(working.error().message, too_large);
    auto against = git::diff_against(d, "HEAD");
    ASSERT_FALSE(against);
    EXPECT_EQ(against.error().message, too_large);
  }
  sh(dir, "git rm -q --cached big.txt");
  std::string text;
  EXPECT_FALSE(git::append_untracked_per_file(d, text, 1000));
  EXPECT_LE(text.size(), 1000u);
  // What fits is answered as before.
  sh(dir, "seq 1 100 > big.txt");
  auto small = git::working_diff(d);
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_NE(small->find("+100\n"), std::string::npos);
}

TEST_F(GitTest, WorkingDiffWithoutCommitsShowsOnlyUntracked) {
  fs::path dir = tmp() / "empty";
  fs::create_directories(dir);
  sh(dir, "git init -q && echo hi > f");
  std::string text = git::working_diff(dir.string()).value();
  EXPECT_TRUE(text.starts_with("diff --git a/f b/f\nnew file mode")) << text;
}

TEST_F(GitTest, DiffAgainstABase) {
  fs::path dir = repo();
  sh(dir,
     "git checkout -qb work && echo w >> a.txt && git commit -qam w && echo disk >> a.txt && "
     "echo n > n.txt");
  auto diff = git_diff_against(dir.string(), "  main \n");
  ASSERT_TRUE(diff) << diff.error().message;
  std::string tracked = sh(dir, "git diff main --");
  while (tracked.ends_with('\n')) tracked.pop_back();
  std::string untracked = sh(dir, "git diff --no-index -- /dev/null n.txt || true");
  EXPECT_EQ(*diff, tracked + "\n" + untracked);
  EXPECT_NE(diff->find("+disk"), std::string::npos);  // what is on disk, not only commits

  struct Case {
    std::string base, error;
  } refused[] = {
      {"-p", "invalid base ref: '-p'"},
      {"  --output=/tmp/x ", "invalid base ref: '--output=/tmp/x'"},
      {"   ", "invalid base ref: ''"},
      {std::string("ma\0in", 5), "invalid base ref: '" + std::string("ma\0in", 5) + "'"},
      {"nope", "base ref 'nope' doesn't resolve to a commit here"},
  };
  for (const auto& c : refused) {
    auto r = git::diff_against(dir.string(), c.base);
    ASSERT_FALSE(r) << c.base;
    EXPECT_EQ(r.error().message, c.error);
  }
}

// ---- branch options -----------------------------------------------------------------------

TEST_F(GitTest, BranchOptionsWithOriginHead) {
  auto [origin, clone] = origin_and_clone();
  sh(clone, "git branch side");
  BranchOptions b = git::branch_options(clone.string());
  EXPECT_TRUE(b.is_repo);
  EXPECT_EQ(b.current, "main");
  EXPECT_EQ(b.default_ref, "origin/main");
  EXPECT_EQ(b.remote, std::vector<std::string>{"origin/main"});  // origin/HEAD left out
  ASSERT_EQ(b.local.size(), 2u);
  EXPECT_EQ(b.local[0].name, "main");
  EXPECT_EQ(b.local[0].worktree_path, clone.string());
  EXPECT_EQ(b.local[1].worktree_path, std::nullopt);
  auto keys = b.to_json();
  EXPECT_EQ(keys.begin().key(), "is_repo");
}

TEST_F(GitTest, BranchOptionsDefaultRefFallbacks) {
  // origin/master and a local main, no origin/HEAD: the remote-tracking branch comes first.
  fs::path dir = repo();
  sh(dir,
     "git update-ref refs/remotes/origin/master HEAD && git update-ref refs/remotes/up/main HEAD");
  EXPECT_EQ(git::branch_options(dir.string()).default_ref, "origin/master");

  sh(dir, "git update-ref -d refs/remotes/origin/master && git branch master");
  EXPECT_EQ(git::branch_options(dir.string()).default_ref, "main");

  fs::path trunk = tmp() / "trunk";
  fs::create_directories(trunk);
  sh(trunk, "git init -q -b trunk && touch t && git add t && git commit -qm t");
  EXPECT_EQ(git_branch_options(trunk.string())->default_ref, "trunk");

  sh(trunk, "git checkout -q --detach");
  BranchOptions b = git::branch_options(trunk.string());
  EXPECT_EQ(b.current, "");
  EXPECT_EQ(b.default_ref, "");
}

// ---- repository identity ------------------------------------------------------------------

TEST_F(GitTest, RepoIdentityFromOriginWithoutCredentials) {
  fs::path dir = repo();
  struct Case {
    std::string url, id, name;
  } cases[] = {
      {"https://alice:ghp_secret@github.com/owner/name.git/", "https://github.com/owner/name",
       "name"},
      {"https://x-access-token@github.com/owner/name", "https://github.com/owner/name", "name"},
      {"git@github.com:owner/name.git", "github.com:owner/name", "name"},
      {"ssh://git@example.com:2222/team/proj.git.git", "ssh://example.com:2222/team/proj", "proj"},
      {"host:project", "host:project", "project"},
      {"  /srv/git/local.git//  ", "/srv/git/local", "local"},
      {"https://user@host/p?token=SECRET", "https://host/p", "p"},
      {"https://host/team/p.git?x=1#frag", "https://host/team/p", "p"},
      {"https://u:pa#ss@host/p", "https://host/p", "p"},
  };
  for (const auto& c : cases) {
    sh(dir, "git config remote.origin.url '" + c.url + "'");
    auto id = git::repo_identity(dir.string());
    ASSERT_TRUE(id) << c.url;
    EXPECT_EQ(id->id, c.id) << c.url;
    EXPECT_EQ(id->name, c.name) << c.url;
  }

  sh(dir, "git config --unset remote.origin.url && mkdir -p deep/er");
  auto local = git::repo_identity((dir / "deep/er").string());
  ASSERT_TRUE(local);
  EXPECT_EQ(local->id, "path:" + dir.string());
  EXPECT_EQ(local->name, "repo");

  fs::create_directories(tmp() / "plain");
  EXPECT_EQ(git::repo_identity((tmp() / "plain").string()), std::nullopt);
}

// ---- base fetch ---------------------------------------------------------------------------

TEST_F(GitTest, FetchBaseBringsOneRemoteBranchUpToDate) {
  auto [origin, clone] = origin_and_clone();
  fs::path other = tmp() / "other";
  sh(tmp(), "git clone -q '" + origin.string() + "' other");
  sh(other,
     "git checkout -qb feature/x && echo f > f && git add f && git commit -qm f && "
     "git push -q origin feature/x");
  std::string want = sh(other, "git rev-parse HEAD");

  ASSERT_TRUE(git_fetch_base(clone.string(), " origin/feature/x "));
  EXPECT_EQ(sh(clone, "git rev-parse refs/remotes/origin/feature/x"), want);

  auto missing = git::fetch_base(clone.string(), "origin/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "couldn't find remote ref refs/heads/nope");
}

TEST_F(GitTest, FetchBaseNeedsNoFetchForLocalRefs) {
  fs::path dir = repo();
  // The only remote cannot be reached: any fetch would fail.
  sh(dir, "git remote add origin /nonexistent/repo.git && git branch feature/x");
  for (const char* ref : {"main", "feature/x", "origin/", "-origin/main", "", "  "})
    EXPECT_TRUE(git::fetch_base(dir.string(), ref)) << ref;
  auto r = git::fetch_base(dir.string(), "origin/main");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("/nonexistent/repo.git"), std::string::npos)
      << r.error().message;
}

TEST_F(GitTest, FetchBaseRunsSshInBatchMode) {
  // An ssh on PATH that records how git started it and refuses the connection.
  fs::path bin = tmp() / "bin";
  fs::path seen = tmp() / "ssh-args";
  write_file(bin / "ssh", "#!/bin/sh\necho \"$@\" > '" + seen.string() +
                              "'\necho 'Permission denied (publickey).' >&2\nexit 255\n");
  fs::permissions(bin / "ssh", fs::perms::owner_all);
  std::string path = std::getenv("PATH");
  setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  fs::path dir = repo();
  sh(dir,
     "git remote add origin ssh://git@example.invalid/team/repo.git && "
     "git config core.sshCommand 'ssh -oBatchMode=no'");
  auto r = git::fetch_base(dir.string(), "origin/main");
  setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Permission denied (publickey).");
  EXPECT_TRUE(read_file(seen).starts_with("-oBatchMode=yes ")) << read_file(seen);
}

TEST_F(GitTest, FetchBaseFailsAtOnceWhenTheRemoteWantsAPassword) {
  LoopbackServer server(LoopbackServer::Mode::Unauthorized);
  fs::path dir = repo();
  sh(dir, "git remote add origin '" + server.url() + "'");
  // An askpass program that never answers stands for a prompt nobody sees.
  fs::path never = tmp() / "never-answers";
  write_file(never, "#!/bin/sh\nsleep 60\n");
  fs::permissions(never, fs::perms::owner_all);
  setenv("GIT_ASKPASS", never.c_str(), 1);
  setenv("SSH_ASKPASS", never.c_str(), 1);
  auto start = std::chrono::steady_clock::now();
  auto r = git::fetch_base(dir.string(), "origin/main");
  unsetenv("GIT_ASKPASS");
  unsetenv("SSH_ASKPASS");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Authentication failed for '" + server.url() + "/'");
  EXPECT_GE(server.connections(), 1);
}

TEST_F(GitTest, FetchBaseGivesUpAfterThirtySecondsAndLeavesNoHelper) {
  LoopbackServer server(LoopbackServer::Mode::Silent);
  fs::path dir = repo();
  sh(dir, "git remote add origin '" + server.url() + "'");
  // Watch for git's HTTP helper (git-remote-http) while the fetch hangs.
  std::atomic<bool> done{false}, helper_seen{false};
  std::thread watcher([&] {
    while (!done && !helper_seen) {
      helper_seen = !processes_mentioning(server.url()).empty();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto start = std::chrono::steady_clock::now();
  auto r = git_fetch_base(dir.string(), "origin/main");
  auto took = std::chrono::steady_clock::now() - start;
  done = true;
  watcher.join();
  EXPECT_TRUE(helper_seen);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "git took longer than 30s");
  EXPECT_GE(took, std::chrono::seconds(30));
  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_GE(server.connections(), 1);
  // The helper ran in git's process group and went with it.
  EXPECT_TRUE(none_left_mentioning(server.url()));
}

// Fetches that hang on a silent remote take blocking threads for up to 30 s each; more of
// them than the pool keeps must not hold up the store's commands or other git work.
TEST_F(GitTest, HangingFetchesDoNotDelayOtherCommands) {
  // Answers outlive the runtime, which may still deliver some while it stops.
  struct Pending {
    std::promise<shell::Answer> p;
    std::future<shell::Answer> f = p.get_future();
  };
  constexpr int kFetches = 12;
  std::vector<Pending> fetches(kFetches);
  Pending list, branch;
  fs::path dir = repo();
  zindo::testing::TempDir data;
  auto pool = core::db::init_pool(data.path() / "zindo.db");
  ASSERT_TRUE(pool) << pool.error().message;
  shell::HeadlessShell shell;
  Runtime rt;  // the program's own sizes
  App app{shell, rt, std::make_shared<AppState>(std::move(*pool), data.path() / "queue-images")};
  // Declared after the runtime so that it goes first: its held connections close and the
  // fetches end before the runtime waits for its threads.
  LoopbackServer server(LoopbackServer::Mode::Silent);
  sh(dir, "git remote add origin '" + server.url() + "'");

  auto send = [&](const std::string& cmd, core::Json args, Pending& into) {
    shell::Request req;
    req.cmd = cmd;
    req.args = std::move(args);
    req.caller = {"main", "zindo://localhost"};
    req.respond = shell::Responder([&into](shell::Answer a) { into.p.set_value(std::move(a)); });
    ASSERT_TRUE(dispatch_command(app, req));
  };
  for (auto& f : fetches)
    send("git_fetch_base", {{"repoPath", dir.string()}, {"baseRef", "origin/main"}}, f);
  for (int i = 0; i < 500 && server.connections() < kFetches; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(server.connections(), kFetches);

  send("list_workspaces", core::Json::object(), list);
  send("current_branch", {{"repoPath", dir.string()}}, branch);
  ASSERT_EQ(list.f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(branch.f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(list.f.get().body, "[]");
  EXPECT_EQ(branch.f.get().body, "\"main\"");
  for (auto& f : fetches)
    EXPECT_EQ(f.f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_GT(rt.blocking_threads(), 8u);
}

}  // namespace
}  // namespace zindo::desktop
