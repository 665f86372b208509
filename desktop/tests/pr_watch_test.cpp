// The PR watch state file, the poll and the merge queue's tick, against a loopback fake
// GitHub and a temporary shared data directory.
#include "desktop/pr_watch.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstdlib>
#include <fstream>

#include "desktop/pr_queue.hpp"
#include "desktop/tests/fake_github.hpp"
#include "desktop/tests/test_app.hpp"

namespace zindo::desktop::pr_watch {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::FakeAnswer;
using testing::FakeRequest;

// The shared data directory is decided once per process, so the whole process shares one
// temporary HOME, removed when the process exits; each test starts without a state file.
const fs::path& process_home() {
  // Function-local statics are set up once, on the first call, in the order written: the folder
  // has to exist before HOME can name it. Later calls only return the same path, and the folder
  // goes when statics are destroyed at exit.
  static testing::TempDir dir;
  static const bool set = ::setenv("HOME", dir.path().c_str(), 1) == 0;
  (void)set;
  return dir.path();
}

class PrWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the first state_file() call: the shared data directory is fixed once
    // decided, so a later change of HOME would leave the tests working on the real one.
    process_home();
    // remove_all rather than remove, because some tests put a folder with a child in the file's
    // place, and one that stops early on an ASSERT leaves it there.
    fs::remove_all(state_file());
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", (tmp_.path() / "no-runtime").c_str(), 1);
    gh_ = tmp_.path() / "gh";
    // The script prints `tok` whatever its arguments are, which is enough to serve as a token; it
    // needs the execute bit set below to be run.
    testing::write_file(gh_, "#!/bin/sh\necho tok\n");
    ::chmod(gh_.c_str(), 0755);
    connect(true);
  }
  // With a token (from a stand-in `gh`) or with none.
  void connect(bool with_token) {
    // Starts from default settings on each call, so connect(false) after SetUp's connect(true)
    // keeps no `gh` location from it. The token file named here is never created, which leaves
    // `gh` as the one token source the fixture supplies.
    github::Settings s;
    s.api_root = fake_.url("/api/");
    s.web_root = fake_.url("");
    s.token_file = tmp_.path() / "no-token-file";
    if (with_token) s.gh_locations = {gh_.string()};
    github::configure(s);
    github::clear_working_token();
  }
  std::string file_text() const { return testing::read_file(state_file()); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  testing::TempDir tmp_;
  testing::FakeGitHub fake_;
  fs::path gh_;
};

// Writes a queue as one line for comparison, such as `0:o/r#5=blocked(checks failing)
// 1:o/r#6=waiting ` with a space after each item, the last included. It prints the stored position
// and not the index, so a change that reorders items without renumbering them shows up.
std::string statuses(const std::vector<MergeQueueItem>& q) {
  std::string out;
  for (const auto& i : q)
    out += std::to_string(i.position) + ":" + i.repo + "#" + std::to_string(i.number) + "=" +
           i.status + (i.note ? "(" + *i.note + ")" : "") + " ";
  return out;
}

TEST_F(PrWatch, WithoutAFileEveryReadAnswersTheDefaultAndCreatesNothing) {
  testing::TestApp t;
  EXPECT_EQ(
      t.run("pr_watch_get_config")->body,
      R"({"repos":[],"auto_review":false,"merge_method":"squash","auto_update_branch":false})");
  EXPECT_EQ(t.run("merge_queue_list")->body, "[]");
  EXPECT_EQ(t.run("pr_review_get_summaries")->body, "{}");
  // Checked after all three reads and before the first write, since set_config below creates the
  // file.
  EXPECT_FALSE(fs::exists(state_file()));

  // A partial configuration takes the defaults for the rest; the file is pretty-printed.
  auto set = t.run("pr_watch_set_config", {{"config", {{"repos", {"a/b"}}}}});
  ASSERT_TRUE(set->ok) << set->body;
  // Compared byte for byte: two-space indentation, members in a fixed order, empty lists kept on
  // one line and no newline at the end.
  EXPECT_EQ(file_text(),
            "{\n  \"config\": {\n    \"repos\": [\n      \"a/b\"\n    ],\n"
            "    \"auto_review\": false,\n    \"merge_method\": \"squash\",\n"
            "    \"auto_update_branch\": false\n  },\n  \"seeded_repos\": [],\n  \"seen\": [],\n"
            "  \"summaries\": {},\n  \"queue\": []\n}");
  // `repos` is a plain string here where a list is expected, so the command fails while reading
  // its arguments.
  auto bad = t.run("pr_watch_set_config", {{"config", {{"repos", "a/b"}}}});
  EXPECT_FALSE(bad->ok);
  EXPECT_TRUE(bad->body.starts_with("invalid args `config` for command `pr_watch_set_config`"))
      << bad->body;

  // Summaries: the second replaces the first, with its own time.
  ASSERT_TRUE(
      t.run("pr_review_set_summary", {{"repo", "a/b"}, {"number", 4}, {"summary", "one"}})->ok);
  ASSERT_TRUE(t.run("pr_review_set_summary",
                    {{"repo", "a/b"}, {"number", 4}, {"summary", "two"}, {"paneId", "p1"}})
                  ->ok);
  // Summaries are keyed by repository and number, as in `a/b#4`, which is why two calls for the
  // same pull request leave one entry. The argument `paneId` is stored as `pane_id`.
  Json summaries = Json::parse(t.run("pr_review_get_summaries")->body);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries["a/b#4"]["summary"], "two");
  EXPECT_EQ(summaries["a/b#4"]["pane_id"], "p1");
  EXPECT_TRUE(summaries["a/b#4"]["updated_at"].get<std::string>().ends_with("+00:00"));
}

TEST_F(PrWatch, ADocumentThatIsNotExactlyTheStateReadsAsTheDefault) {
  // A complete item: without `note`, which may be absent, but with a title, which may not.
  const std::string item =
      R"({"repo":"a/b","number":1,"title":"t","position":0,"status":"waiting"})";
  // Both values differ from the defaults, so a document that was accepted can be told from one
  // that was dropped.
  const std::string config = R"({"repos":["x/y"],"merge_method":"rebase"})";
  struct Case {
    std::string text;
    bool valid;
  };
  // Reading is all or nothing: a wrong type, a missing required member or a known member given
  // twice discards everything, including the parts that were well formed. Numbers must be whole
  // and in range: -1 and 1.0 are refused, and so is position 4294967296, which is 2^32, one more
  // than 32 unsigned bits can hold.
  for (
      const Case& c : std::initializer_list<Case>{
          {"", false},
          {"  \n", false},
          {"{}", true},
          {"[]", false},
          {"{\"queue\":[" + item + "]} x", false},
          {"\xff", false},
          {R"({"queue":[{"repo":"a/b","number":1,"position":0,"status":"waiting"}],"config":)" +
               config + "}",
           false},  // an item without its title spoils the whole document
          {R"({"config":{},"config":)" + config + "}", false},
          {R"({"config":{"merge_method":"a","merge_method":"b"}})", false},
          {R"({"queue":[{"repo":"a/b","number":1,"title":"t","position":0,"status":"a","status":"b"}]})",
           false},
          {R"({"queue":[{"repo":"a/b","number":-1,"title":"t","position":0,"status":"a"}]})",
           false},
          {R"({"queue":[{"repo":"a/b","number":1.0,"title":"t","position":0,"status":"a"}]})",
           false},
          {R"({"queue":[{"repo":"a/b","number":1,"title":"t","position":4294967296,"status":"a"}]})",
           false},
          {R"({"config":{"auto_review":null}})", false},
          {R"({"seen":["a",1]})", false},
          {R"({"summaries":{"k":{"summary":"s"}}})", false},
          // Unknown members, also twice, are skipped; a summary key given twice keeps the last.
          {R"({"extra":1,"extra":2,"config":)" + config + R"(,"queue":[)" + item +
               R"(],"summaries":{"k":{"summary":"old","updated_at":"t"},"k":{"summary":"new","updated_at":"t"}}})",
           true},
      }) {
    testing::write_file(state_file(), c.text);
    PrWatchState s = load_state();
    // The configuration cases that carry `x/y` and `rebase` would fail this if any of their good
    // parts survived the bad one.
    bool defaulted = s.config.repos.empty() && s.config.merge_method == "squash" && s.queue.empty();
    if (!c.valid) {
      EXPECT_TRUE(defaulted) << c.text;
    } else if (c.text != "{}") {
      // `{}` is valid too but gives the same state as the default, so it is left out here and
      // these checks run for the last case alone.
      EXPECT_EQ(s.config.repos, std::vector<std::string>{"x/y"}) << c.text;
      EXPECT_EQ(s.config.merge_method, "rebase");
      ASSERT_EQ(s.queue.size(), 1u);
      EXPECT_EQ(s.queue[0].note, std::nullopt);
      // Keys of the summaries map may repeat, unlike the members of `config` or of a queue item:
      // `old` is read first and `new` replaces it.
      EXPECT_EQ(s.summaries.at("k").summary, "new");
      EXPECT_EQ(s.summaries.at("k").pane_id, std::nullopt);
      // The next save drops the unknown member and keeps the rest.
      ASSERT_TRUE(queue_add("a/b", 1, "again"));
      // The pair is already queued, so this add changes no item, yet it still writes the file.
      // That rewrite comes from the parsed state, which has no place for `extra`.
      EXPECT_EQ(file_text().find("extra"), std::string::npos);
      EXPECT_EQ(load_state().config.merge_method, "rebase");
    }
  }
}

TEST_F(PrWatch, QueueChangesRenumberAndTheTickResetsEveryItemBehindTheHead) {
  ASSERT_TRUE(queue_add("o/r", 1, "first"));
  ASSERT_TRUE(queue_add("o/r", 2, "second"));
  ASSERT_TRUE(queue_add("o/r", 1, "renamed"));  // already there: kept as it was
  auto q = queue_add("o/r", 3, "third");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->at(0).title, "first");
  EXPECT_EQ(statuses(*q), "0:o/r#1=waiting 1:o/r#2=waiting 2:o/r#3=waiting ");

  // The position is an index into the resulting queue: #3 goes from 2 to 0, and #1 and #2 each
  // move back by one.
  EXPECT_EQ(statuses(*queue_reorder("o/r", 3, 0)),
            "0:o/r#3=waiting 1:o/r#1=waiting 2:o/r#2=waiting ");
  // A position past the end is cut to the last place, here 2, and is not an error.
  EXPECT_EQ(statuses(*queue_reorder("o/r", 3, 99)),
            "0:o/r#1=waiting 1:o/r#2=waiting 2:o/r#3=waiting ");
  fs::remove(state_file());
  ASSERT_TRUE(queue_add("o/r", 1, "first"));
  ASSERT_TRUE(queue_add("o/r", 2, "second"));
  ASSERT_TRUE(queue_add("o/r", 3, "third"));
  fs::remove(state_file());
  EXPECT_EQ(statuses(*queue_reorder("x/y", 9, 0)), "") << "absent pair: nothing moves";
  EXPECT_TRUE(fs::exists(state_file())) << "but the file is written";
  ASSERT_TRUE(queue_add("o/r", 1, "first"));
  ASSERT_TRUE(queue_add("o/r", 2, "second"));
  ASSERT_TRUE(queue_add("o/r", 3, "third"));

  // A blocked head moved behind another keeps its status until the next tick.
  ASSERT_TRUE(queue_apply_tick("o/r", 1, TickStatus{"blocked", "not approved"}));
  // The status and note travel with the item; a reorder changes positions only.
  EXPECT_EQ(statuses(*queue_reorder("o/r", 1, 1)),
            "0:o/r#2=waiting 1:o/r#1=blocked(not approved) 2:o/r#3=waiting ");
  ASSERT_TRUE(queue_apply_tick("o/r", 2, TickStatus{"checks_pending", std::nullopt}));
  // #2 is the head and takes the status it was given. #1, now behind it, loses both `blocked` and
  // its note.
  EXPECT_EQ(statuses(queue_list()), "0:o/r#2=checks_pending 1:o/r#1=waiting 2:o/r#3=waiting ");
  // Dropping the head: the new head keeps its status, the rest wait.
  ASSERT_TRUE(queue_reorder("o/r", 2, 1));
  // The reorder made it #1, #2, #3. A tick without a status removes #1, so #2 moves up to the head
  // with the `checks_pending` it already had.
  EXPECT_EQ(statuses(*queue_apply_tick("o/r", 1, std::nullopt)),
            "0:o/r#2=checks_pending 1:o/r#3=waiting ");
  ASSERT_TRUE(queue_add("o/r", 1, "first"));
  // #1 was added again at the end, giving #2, #3, #1, so removing #2 leaves #3 in front.
  EXPECT_EQ(statuses(*queue_remove("o/r", 2)), "0:o/r#3=waiting 1:o/r#1=waiting ");
  auto head = queue_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->number, 3u);
  // The head carries the merge method from the configuration; none was set in this test, so it is
  // the default.
  EXPECT_EQ(head->merge_method, "squash");
}

TEST_F(PrWatch, AFailingSaveFailsTheChangeAndReadsGoOn) {
  testing::TestApp t;
  ASSERT_TRUE(queue_add("o/r", 1, "kept"));
  std::string before = file_text();
  // The file cannot be replaced while a folder stands in its place; readers still answer.
  fs::path aside = state_file().string() + ".aside";
  // Moved aside and not deleted, so that the same bytes can be put back and compared with
  // `before`.
  fs::rename(state_file(), aside);
  fs::create_directories(state_file() / "sub");
  auto add = t.run("merge_queue_add", {{"repo", "o/r"}, {"number", 2}, {"title", "t"}});
  EXPECT_FALSE(add->ok);
  // Error 21 is EISDIR on Linux; the system's text reaches the caller of the command unchanged.
  EXPECT_EQ(add->body, "Is a directory (os error 21)");
  auto set = t.run("pr_watch_set_config", {{"config", Json::object()}});
  EXPECT_EQ(set->body, "Is a directory (os error 21)");
  // An unreadable state file gives readers the default, an empty queue, while the changes above
  // report the failure.
  EXPECT_EQ(t.run("merge_queue_list")->body, "[]");
  fs::remove_all(state_file());
  fs::rename(aside, state_file());
  EXPECT_EQ(file_text(), before);

  // A negative position is refused outright, unlike one that is too large, which is cut to the end
  // of the queue.
  auto reorder = t.run("merge_queue_reorder", {{"repo", "o/r"}, {"number", 1}, {"position", -1}});
  EXPECT_FALSE(reorder->ok);
  EXPECT_EQ(file_text(), before) << "a refused argument changes nothing";

  // A write that stops part-way (here at a file size limit) leaves the old file whole.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write fails with EFBIG instead, and the code under test gets to handle it.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered; the hard limit stays as copied, so the old value can be
  // restored without privileges. The 200-character title alone takes the document past 64 bytes.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto cut = queue_add("o/r", 3, std::string(200, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  // Asserted only after the limit and the handler are restored: a failing ASSERT returns from the
  // test, and the limit would otherwise stay in force for the rest of the process.
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "File too large (os error 27)");
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(queue_list().size(), 1u);
  // The failed write must also clean up after itself: no partly written temporary file may remain
  // beside the state file.
  for (const auto& e : fs::directory_iterator(state_file().parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".pr_watch-")) << e.path();
}

// ---- the poll ----

struct Repos {
  std::map<std::string, std::string> lists;  // owner/repo -> JSON array, else 404
  // The whole target has to match, query included, so a poll that asked with another sort order or
  // page size would get the 404 and its repository would count as failed.
  FakeAnswer operator()(const FakeRequest& r) const {
    for (const auto& [repo, list] : lists)
      if (r.target ==
          "/api/repos/" + repo + "/pulls?state=open&sort=updated&direction=desc&per_page=50")
        return FakeAnswer::json(200, list);
    return FakeAnswer::json(404, R"({"message":"Not Found"})");
  }
};

// Keeps the order given: prs({3, 1}) is a list holding number 3 titled `PR 3`, then number 1
// titled `PR 1`. The order matters because the tests compare the poll's output in listing order.
std::string prs(std::initializer_list<int> numbers) {
  Json a = Json::array();
  for (int n : numbers) a.push_back({{"number", n}, {"title", "PR " + std::to_string(n)}});
  return a.dump();
}

// Runs one poll and writes its result as a line such as `a/one#3 a/one#1 | fresh: a/one#3`. With
// nothing to report it is `| fresh:`, and a failure gives `error: ` and the message. Each call is
// a real poll that records what it saw, so calling it twice is not the same as calling it once.
std::string poll_text() {
  auto p = poll();
  if (!p) return "error: " + p.error().message;
  std::string out;
  for (const auto& pr : p->prs) out += pr.repo + "#" + std::to_string(pr.number) + " ";
  out += "| fresh:";
  for (const auto& k : p->fresh) out += " " + k;
  return out;
}

TEST_F(PrWatch, WithoutATokenThePollAsksNothingAndTouchesNoFile) {
  // SetUp has already connected with a token, so this replaces those settings.
  connect(false);
  testing::TestApp t;
  auto answer = t.run("pr_watch_poll");
  ASSERT_TRUE(answer->ok) << answer->body;
  EXPECT_EQ(answer->body, R"({"prs":[],"fresh":[]})");
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_TRUE(fake_.requests().empty());

  connect(true);  // with a token and nothing watched, the file is written
  EXPECT_EQ(poll_text(), "| fresh:");
  EXPECT_TRUE(fs::exists(state_file()));
}

TEST_F(PrWatch, TheFirstPollSeedsARepositoryAndLaterPollsReportWhatIsNew) {
  ASSERT_TRUE(set_config({{"a/one", "a/two", "a/one"}}));
  Repos gh{{{"a/one", prs({1, 2})}}};  // a/two fails
  fake_.handle(gh);
  // A repository watched twice is listed twice. Its first good listing only records #1 and #2 as
  // seen, since reporting them would announce every pull request that was open before the watch
  // began.
  EXPECT_EQ(poll_text(), "a/one#1 a/one#2 a/one#1 a/one#2 | fresh:");
  // a/two answered 404, so it is not marked as seeded and its first good listing is still to come.
  EXPECT_EQ(load_state().seeded_repos, std::set<std::string>{"a/one"});

  gh.lists = {{"a/one", prs({3, 1, 2})}, {"a/two", prs({7})}};
  fake_.handle(gh);
  // #3 once although a/one is watched twice; a/two's first good listing only seeds it.
  EXPECT_EQ(poll_text(),
            "a/one#3 a/one#1 a/one#2 a/two#7 a/one#3 a/one#1 a/one#2 | fresh: a/one#3");
  gh.lists = {{"a/one", prs({1})}, {"a/two", prs({8, 7})}};
  fake_.handle(gh);
  // #8 is fresh because a/two was seeded with #7 by the poll before. Pull requests that left
  // a/one's listing are simply no longer listed.
  EXPECT_EQ(poll_text(), "a/one#1 a/two#8 a/two#7 a/one#1 | fresh: a/two#8");

  // A poll whose record cannot be saved fails and stores nothing: its new keys come again.
  gh.lists = {{"a/one", prs({1})}, {"a/two", prs({9, 8, 7})}};
  fake_.handle(gh);
  fs::path aside = state_file().string() + ".aside";
  fs::rename(state_file(), aside);
  fs::create_directories(state_file() / "sub");
  EXPECT_EQ(poll_text(), "error: Is a directory (os error 21)");
  fs::remove_all(state_file());
  fs::rename(aside, state_file());
  // #9 was in the listing of the failed poll too. It is reported now because that poll recorded
  // nothing, so a failed save delays a notice but does not lose it.
  EXPECT_EQ(poll_text(), "a/one#1 a/two#9 a/two#8 a/two#7 a/one#1 | fresh: a/two#9");

  // Removed and added again, a repository is still seeded; a key once seen never comes back.
  ASSERT_TRUE(set_config({{"a/two"}}));
  ASSERT_TRUE(set_config({{"a/one"}}));
  gh.lists = {{"a/one", prs({3, 9})}};
  fake_.handle(gh);
  // #3 was seen in the second poll and stays known although it had left the list. #9 being fresh
  // shows that a/one was not seeded again, for a seeding poll would have reported nothing.
  EXPECT_EQ(poll_text(), "a/one#3 a/one#9 | fresh: a/one#9");
}

// ---- the merge queue's tick ----

// One pull request, #5 of o/r, as the fake reports it.
struct Pr {
  // The defaults describe a pull request that is ready to merge: open, clean, approved and with no
  // checks at all, which does not hold a merge back. A case therefore sets only the fields that it
  // is about.
  std::string state = "open";
  bool merged = false;
  std::string mergeable_state = "clean";
  std::string checks = "[]";
  std::string reviews = R"([{"state":"APPROVED","user":{"login":"ann"}}])";
  // Any value but 200 makes the details request fail with an empty object. The tick treats 404 as
  // a pull request that is gone, and 500 as a lookup to try again later.
  int details_status = 200;
  int merge_status = 200;
  std::string merge_body = R"({"merged":true})";
  int update_status = 202;

  FakeAnswer operator()(const FakeRequest& r) const {
    const std::string base = "/api/repos/o/r/pulls/5";
    if (r.method == "GET" && r.target == base) {
      if (details_status != 200) return FakeAnswer::json(details_status, "{}");
      // `mergeable` is true in every case, even for `dirty` and `behind`, so the tick's outcome
      // has to come from `mergeable_state`.
      Json pr = {{"state", state},
                 {"merged", merged},
                 {"mergeable", true},
                 {"mergeable_state", mergeable_state},
                 {"head", {{"ref", "feature"}, {"sha", "abc"}}},
                 {"base", {{"ref", "main"}}}};
      return FakeAnswer::json(200, pr.dump());
    }
    // `abc` is the head sha given in the details above, so checks are found only when they are
    // asked for that commit.
    if (r.target == "/api/repos/o/r/commits/abc/check-runs?per_page=30")
      return FakeAnswer::json(200, R"({"check_runs":)" + checks + "}");
    if (r.target.starts_with(base + "/reviews")) return FakeAnswer::json(200, reviews);
    if (r.method == "PUT" && r.target == base + "/merge")
      return FakeAnswer::json(merge_status, merge_body);
    if (r.method == "PUT" && r.target == base + "/update-branch")
      return FakeAnswer::json(update_status, R"({"message":"Updating pull request branch."})");
    return FakeAnswer::json(404, R"({"message":"Not Found"})");
  }
};

// One check run as JSON. A null `conclusion` pointer leaves the member present with the value
// null, as for a run that has not finished: run("queued", nullptr).
std::string run(const char* status, const char* conclusion) {
  Json r = {{"name", "ci"}, {"status", status}, {"conclusion", nullptr}};
  if (conclusion) r["conclusion"] = conclusion;
  return r.dump();
}

// Each case ticks a fresh queue of #5 and #6 once and compares three things: the queue returned,
// the queue stored, and the PUT that was sent.
TEST_F(PrWatch, TheTickGivesTheHeadItsStatusOrMergesOrDropsIt) {
  struct Case {
    std::string name;
    Pr pr;
    bool auto_update;
    std::string queue;   // after the tick
    std::string action;  // the PUT sent, if any
  };
  const std::string ok = run("completed", "success");
  // The cases also fix the order of the rules. A failed check outranks one still running, and
  // `timed_out` counts as failed while `cancelled` does not stop a merge. When GitHub refuses a
  // merge or an update, its own message becomes the note, but a refused merge is `failed` and a
  // refused update is `blocked`.
  std::vector<Case> cases = {
      {"dirty",
       {.mergeable_state = "dirty"},
       false,
       "0:o/r#5=blocked(merge conflicts with main) 1:o/r#6=waiting ",
       ""},
      {"behind",
       {.mergeable_state = "behind"},
       false,
       "0:o/r#5=blocked(behind main \u2014 update branch) 1:o/r#6=waiting ",
       ""},
      {"behind, updated",
       {.mergeable_state = "behind"},
       true,
       "0:o/r#5=rebasing(updating branch from main) 1:o/r#6=waiting ",
       "update-branch"},
      {"behind, update refused",
       {.mergeable_state = "behind", .update_status = 422},
       true,
       "0:o/r#5=blocked(Updating pull request branch.) 1:o/r#6=waiting ",
       "update-branch"},
      {"failing wins over pending",
       {.checks = "[" + run("completed", "failure") + "," + run("in_progress", nullptr) + "]"},
       false,
       "0:o/r#5=blocked(checks failing) 1:o/r#6=waiting ",
       ""},
      {"timed out",
       {.checks = "[" + run("completed", "timed_out") + "]"},
       false,
       "0:o/r#5=blocked(checks failing) 1:o/r#6=waiting ",
       ""},
      {"pending",
       {.checks = "[" + run("queued", nullptr) + "]"},
       false,
       "0:o/r#5=checks_pending 1:o/r#6=waiting ",
       ""},
      {"not approved",
       {.reviews = R"([{"state":"COMMENTED"}])"},
       false,
       "0:o/r#5=blocked(not approved) 1:o/r#6=waiting ",
       ""},
      {"ready",
       {.checks = "[" + ok + "," + run("completed", "cancelled") + "]"},
       false,
       "0:o/r#6=waiting ",
       "merge"},
      {"merge refused",
       {.merge_status = 405, .merge_body = R"({"message":"Pull Request is not mergeable"})"},
       false,
       "0:o/r#5=failed(Pull Request is not mergeable) 1:o/r#6=waiting ",
       "merge"},
      {"gone", {.details_status = 404}, false, "0:o/r#6=waiting ", ""},
      {"merged elsewhere", {.merged = true}, false, "0:o/r#6=waiting ", ""},
      {"closed", {.state = "closed"}, false, "0:o/r#6=waiting ", ""},
  };
  for (const Case& c : cases) {
    fs::remove(state_file());
    // The fields are the watched repositories, auto review, merge method and auto update. `rebase`
    // is not the default, so the merge request below shows that the setting is used.
    ASSERT_TRUE(set_config({{}, false, "rebase", c.auto_update}));
    ASSERT_TRUE(queue_add("o/r", 5, "five"));
    ASSERT_TRUE(queue_add("o/r", 6, "six"));
    ASSERT_TRUE(queue_apply_tick("o/r", 6, TickStatus{"blocked", "stale"}));  // reset by the tick
    fake_.handle(c.pr);
    // Drops the requests of the case before, so that the PUT found below belongs to this tick.
    fake_.clear();
    auto q = pr_queue::tick();
    ASSERT_TRUE(q) << c.name << ": " << q.error().message;
    EXPECT_EQ(statuses(*q), c.queue) << c.name;
    EXPECT_EQ(statuses(queue_list()), c.queue) << c.name << ": stored";
    std::string sent;
    for (const auto& r : fake_.requests()) {
      if (r.method != "PUT") continue;
      // The last part of the path names the action: `/api/repos/o/r/pulls/5/merge` gives `merge`.
      // It stays empty when no PUT was sent.
      sent = r.target.substr(r.target.rfind('/') + 1);
      if (sent == "merge") {
        EXPECT_EQ(r.body, R"({"merge_method":"rebase"})") << c.name;
      }
    }
    EXPECT_EQ(sent, c.action) << c.name;
  }
}

TEST_F(PrWatch, ARunningBranchUpdateIsNotAskedForTwiceAndAFailedLookupChangesNothing) {
  ASSERT_TRUE(set_config({{}, false, "squash", true}));
  ASSERT_TRUE(queue_add("o/r", 5, "five"));
  fake_.handle(Pr{.mergeable_state = "behind"});
  // The first tick sends the update and stores `rebasing`; that stored status is what keeps the
  // second from sending it again while the branch still reads as behind.
  ASSERT_TRUE(pr_queue::tick());
  fake_.clear();
  auto again = pr_queue::tick();
  ASSERT_TRUE(again);
  EXPECT_EQ(statuses(*again), "0:o/r#5=rebasing(updating branch from main) ");
  for (const auto& r : fake_.requests()) EXPECT_NE(r.method, "PUT") << r.target;

  // Details that fail without a 404: the queue comes back as stored, the file untouched.
  std::string before = file_text();
  // The time is compared as well as the text, because writing the same bytes again would leave the
  // text equal.
  auto mtime = fs::last_write_time(state_file());
  // A 500 says nothing about the pull request, so the item must stay; only the 404 of the table
  // above drops it.
  fake_.handle(Pr{.details_status = 500});
  auto q = pr_queue::tick();
  ASSERT_TRUE(q);
  EXPECT_EQ(statuses(*q), "0:o/r#5=rebasing(updating branch from main) ");
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(fs::last_write_time(state_file()), mtime);

  // An empty queue asks GitHub nothing.
  ASSERT_TRUE(queue_remove("o/r", 5));
  fake_.clear();
  testing::TestApp t;
  EXPECT_EQ(t.run("merge_queue_tick")->body, "[]");
  EXPECT_EQ(t.run("merge_queue_inspect", {{"repoPaths", Json::object()}})->body, "[]");
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(PrWatch, InspectionShowsLiveStateAndRunsNoGitWithoutAClone) {
  ASSERT_TRUE(queue_add("o/r", 5, "five"));
  Pr pr{.mergeable_state = "dirty", .checks = "[" + run("completed", "success") + "]"};
  fake_.handle(pr);
  testing::TestApp t;
  // A clone path for another repository only: no analysis runs (the path is not a repository
  // and would fail it loudly otherwise).
  auto answer = t.run("merge_queue_inspect", {{"repoPaths", {{"x/y", "/nonexistent"}}}});
  ASSERT_TRUE(answer->ok) << answer->body;
  // This parse is for counting the rows; the text comparison below goes through OrderedJson, which
  // keeps the members in the order they were sent.
  Json rows = Json::parse(answer->body);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(
      core::OrderedJson::parse(answer->body)[0].dump(),
      R"({"item":{"repo":"o/r","number":5,"title":"five","position":0,"status":"waiting","note":null},)"
      R"("mergeable":true,"mergeable_state":"dirty","checks":[{"name":"ci","status":"completed",)"
      R"("conclusion":"success","html_url":null}],"approvals":[{"author":"ann","state":"APPROVED",)"
      R"("submitted_at":""}],"conflict_files":[],"base_ref":"main","head_ref":"feature"})");
}

}  // namespace
}  // namespace zindo::desktop::pr_watch
