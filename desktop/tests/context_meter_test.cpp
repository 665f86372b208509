// The context-window meters over generated Claude Code transcripts and Grok session logs:
// finding a session's transcript, the last turn from the tail, the window rules, the memo,
// and the Grok day's total, through the parsers and through the test driver.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/claude_context.hpp"
#include "desktop/grok_context.hpp"
#include "desktop/grok_usage.hpp"
#include "desktop/tests/driver_client.hpp"

namespace zindo::testing {
namespace {

using Json = core::OrderedJson;
namespace fs = std::filesystem;
namespace cc = desktop::claude_context;
namespace gc = desktop::grok_context;

const std::string kId = "0123abcd-4567-89AB-cdef-0123456789ab";
const std::string kOther = "ffffffff-0000-1111-2222-333333333333";

// The parts of one assistant line that the tests vary. Designated initialisers must name the
// fields in the order declared here, so reordering them breaks the callers.
struct Assistant {
  std::string model = "claude-sonnet-4-5";
  std::int64_t input = 0, cache_write = 0, cache_read = 0, output = 0;
  std::string cwd = "/work/repo";
  bool sidechain = false;
  std::optional<Json> iterations;
};

std::string assistant(const Assistant& a) {
  Json usage{{"input_tokens", a.input},
             {"cache_creation_input_tokens", a.cache_write},
             {"cache_read_input_tokens", a.cache_read},
             {"output_tokens", a.output}};
  // The key is left out unless a test sets it, because its presence changes which counts are used.
  if (a.iterations) usage["iterations"] = *a.iterations;
  Json j{{"parentUuid", "p"},
         {"isSidechain", a.sidechain},
         {"type", "assistant"},
         {"cwd", a.cwd},
         {"sessionId", kId},
         {"requestId", "req"},
         {"message", {{"id", "m"}, {"role", "assistant"}, {"model", a.model}, {"usage", usage}}}};
  return j.dump() + "\n";
}

// Builds one turn_completed line of a Grok log. The timestamp is a Json value so that a test can
// pass text as well as a number. The default counts towards the day's total in the day test, while
// 0, 1 and text do not.
std::string grok_turn(std::int64_t in, std::int64_t out, Json model_usage,
                      Json timestamp = 4'000'000'000) {
  Json j{
      {"jsonrpc", "2.0"},
      {"method", "session/update"},
      {"timestamp", timestamp},
      {"params",
       {{"sessionId", "g"},
        {"update",
         {{"sessionUpdate", "turn_completed"},
          {"usage", {{"inputTokens", in}, {"outputTokens", out}, {"modelUsage", model_usage}}}}}}}};
  return j.dump() + "\n";
}

TEST(ContextMeter, SessionIdForm) {
  EXPECT_TRUE(cc::is_session_id(kId));
  for (std::string bad :
       {"", "0123abcd-4567-89AB-cdef-0123456789a", "0123abcd_4567-89AB-cdef-0123456789ab",
        "0123abcg-4567-89AB-cdef-0123456789ab", "../../../../etc/passwd.....xx"})
    EXPECT_FALSE(cc::is_session_id(bad)) << bad;
}

TEST(ContextMeter, ClaudeLastTurn) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> used;
  };
  // This turn uses 10 + 5 = 15 tokens, so a result of 15 below means that the line after it was
  // passed over.
  const std::string earlier = assistant({.input = 10, .output = 5});
  // All four counts are summed: 1 + 2 + 3 + 4 = 10. An assistant line with usage but no message
  // ends the search with no result instead of falling back to 15. With iterations present, the
  // last element replaces the outer counts: 8 plus a negative output taken as 0 gives 8, not 1000.
  const Case cases[] = {
      {"last counts",
       earlier + assistant({.input = 1, .cache_write = 2, .cache_read = 3, .output = 4}), 10},
      {"zero turn passed over", earlier + assistant({}), 15},
      {"sidechain passed over", earlier + assistant({.input = 99, .sidechain = true}), 15},
      {"no message stops",
       earlier + R"({"type":"assistant","usage":{"input_tokens":5}})"
                 "\n",
       std::nullopt},
      {"iterations: last element",
       earlier +
           assistant({.input = 1000,
                      .iterations = Json::array(
                          {{{"input_tokens", 7}}, {{"input_tokens", 8}, {"output_tokens", -3}}})}),
       8},
      {"crlf and user lines",
       earlier.substr(0, earlier.size() - 1) + "\r\n" +
           R"({"type":"user","message":{"role":"user"}})"
           "\n",
       15},
      {"nothing", "not json \"assistant\" \"usage\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = cc::last_turn(c.text);
    EXPECT_EQ(t ? std::optional<std::uint64_t>(t->used) : std::nullopt, c.used) << c.name;
  }
  // A model name of 70 characters is cut to 64.
  auto t = cc::last_turn(assistant({.model = std::string(70, 'x'), .input = 1}));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->model, std::string(64, 'x'));
  EXPECT_EQ(t->cwd, "/work/repo");
}

TEST(ContextMeter, ReadTailDropsTheCutLine) {
  TempDir dir;
  fs::path p = dir.path() / "t";
  // The cut falls exactly at a line start: that whole line is still dropped.
  std::string head(1000, 'a');
  head.back() = '\n';
  std::string tail_first(524'282, 'b');  // with "last\n", exactly the last 512 KiB
  tail_first += '\n';
  write_file(p, head + tail_first + "last\n");
  auto size = fs::file_size(p);
  // The b line, its newline and the last line make 524,282 + 1 + 5 = 524,288 bytes, so the tail
  // starts right after the a line. The reader drops up to the first newline whether or not the cut
  // split a line. Passing true, as below, returns the whole file.
  auto text = cc::read_tail(p, size, false);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "last\n");
  EXPECT_EQ(cc::read_tail(p, size, true)->size(), size);
  // A file shorter than the tail loses no line, and a byte that is not valid UTF-8 becomes the
  // three-byte replacement character.
  write_file(p, "ok\xff\n");
  EXPECT_EQ(*cc::read_tail(p, 4, false), "ok\xEF\xBF\xBD\n");
  EXPECT_FALSE(cc::read_tail(dir.path() / "missing", 0, false));
}

TEST(ContextMeter, GrokLastTurnAndWindows) {
  const std::string good = grok_turn(
      100, 50, {{"grok-4.5", {{"totalTokens", 10}}}, {"grok-4.20", {{"totalTokens", 10}}}});
  auto t = gc::last_turn(good);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->used, 150u);
  EXPECT_EQ(t->model, "grok-4.5");  // equal totals: the later name in byte order
  // A turn with zero tokens is passed over, and spaces or a carriage return around a line do no
  // harm.
  EXPECT_EQ(gc::last_turn(good + "  " + grok_turn(0, 0, Json::object()) + "  \r\n")->used, 150u);
  // A line that mentions turn_completed but lacks the expected shape or usage ends the search with
  // no result, rather than reporting the older 150.
  EXPECT_FALSE(gc::last_turn(good + R"({"turn_completed":1,"params":{}})"
                                    "\n"));
  EXPECT_FALSE(gc::last_turn(good + R"({"params":{"update":{"sessionUpdate":"turn_completed"}}})"
                                    "\n"));
  EXPECT_EQ(gc::last_turn(grok_turn(1, 0, Json::object()))->model, "");

  struct Case {
    const char* model;
    std::uint64_t used, want;
  };
  // The name 4.20 must not be confused with 4.2: the first gets 1,000,000 and the second 256,000.
  // Use above a window moves to a larger one, so 256,001 gives 500,000, while use equal to a
  // window stays in it. The largest is 1,000,000, even for 1,200,000 used.
  const Case cases[] = {
      {"grok-4.20-fast", 10, 1'000'000},
      {"grok-4.2", 10, 256'000},
      {"grok-4.5", 300'000, 500'000},
      {"grok-build", 600'000, 1'000'000},
      {"grok-4.6", 1'200'000, 1'000'000},
      {"grok-4.6", 500'000, 500'000},
      {"", 256'001, 500'000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gc::window_for(c.model, c.used), c.want) << c.model << " " << c.used;
}

// Through the driver, with HOME pointing at a fresh folder.
class ContextCommands : public ::testing::Test {
 protected:
  TempHome home;
  TempDir data;
  // Initialised from home, so it must stay declared after it.
  fs::path projects = home.path() / ".claude" / "projects";
  // Optional so that a test can lay out its files first and then call start(); call() and the
  // helpers below need it to be set.
  std::optional<DesktopDriver> driver;

  void start() { driver.emplace(data.path()); }
  // Records a failure and returns null when the answer has no ok value, so the test goes on to its
  // own checks.
  Json ok(const std::string& cmd, const Json& args) {
    Json a = driver->call(cmd, args);
    EXPECT_TRUE(a.contains("ok")) << cmd << ": " << a.dump();
    return a.value("ok", Json());
  }
  Json context(const std::vector<std::string>& ids) {
    return ok("claude_context_usage", {{"sessionIds", ids}});
  }
  // Rewrites the config and the one transcript, then asks the running driver for the window.
  // Results are remembered by file size and time, so the trailing spaces vary the size: inputs 100
  // and 101 add 2 and 3 spaces besides the model's length. Successive calls are thus measured
  // afresh even within one clock tick. Returns 0, which matches no expected window, if there is no
  // single answer.
  std::uint64_t window_of(const std::string& model, std::int64_t input, const Json& config) {
    write_file(home.path() / ".claude.json", config.dump());
    write_file(projects / "-work-repo" / (kId + ".jsonl"),
               assistant({.model = model, .input = input, .cwd = "/work/repo/sub"}) +
                   std::string(model.size() + static_cast<size_t>(input % 7), ' '));
    Json r = context({kId});
    return r.size() == 1 ? r[0]["window_tokens"].get<std::uint64_t>() : 0;
  }
};

TEST_F(ContextCommands, FindsMeasuresAndRemembers) {
  // The folder does not correspond to the turn's cwd, so the transcript has to be found by its id.
  write_file(projects / "-some-other-folder" / (kId + ".jsonl"),
             assistant({.input = 1000, .output = 234}));
  write_file(projects / "zindo-secure-x/inner" / (kOther + ".jsonl"), assistant({.input = 5}));
  start();
  // The malformed id is left out, and the repeated one is answered twice, in request order, which
  // makes three answers.
  Json r = context({kId, "not-an-id", kOther, kId});
  ASSERT_EQ(r.size(), 3u) << r.dump();
  fs::path path = projects / "-some-other-folder" / (kId + ".jsonl");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const std::uint64_t ms =
      static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  // Comparing the dumped text also fixes the order of the keys. Used tokens are 1000 + 234.
  EXPECT_EQ(r[0].dump(), Json({{"session_id", kId},
                               {"used_tokens", 1234},
                               {"window_tokens", 200'000},
                               {"model", "claude-sonnet-4-5"},
                               {"updated_at_ms", ms}})
                             .dump());
  EXPECT_EQ(r[1]["used_tokens"], 5);
  EXPECT_EQ(r[2], r[0]);

  // A first-level folder wins over the secure workspaces' deeper ones.
  write_file(projects / "-plain" / (kOther + ".jsonl"), assistant({.input = 6}));
  EXPECT_EQ(cc::find_transcript(kOther), projects / "-plain" / (kOther + ".jsonl"));
  EXPECT_EQ(ok("claude_session_exists", {{"cwd", "/x"}, {"sessionId", kOther}}), true);
  EXPECT_EQ(ok("claude_session_exists", {{"cwd", "/x"}, {"sessionId", "nope"}}), false);
  EXPECT_EQ(ok("claude_session_exists",
               {{"cwd", "/x"}, {"sessionId", "00000000-0000-0000-0000-000000000000"}}),
            false);

  // Unchanged files are not read again: a same-size rewrite with the old time keeps the
  // remembered result; a new time re-measures.
  std::string text = assistant({.input = 1000, .output = 234});
  // Both numbers have four digits, so the file keeps its size while its true total becomes 2234.
  text.replace(text.find("1000"), 4, "2000");
  write_file(path, text);
  // Puts the old times back to the nanosecond; otherwise the rewrite itself would change the
  // modification time and cause a new measurement.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(context({kId})[0]["used_tokens"], 1234);
  times[1].tv_sec += 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(context({kId})[0]["used_tokens"], 2234);
}

TEST_F(ContextCommands, ClaudeWindowRules) {
  start();
  const std::string m = "claude-opus-4-6";
  // The transcript's cwd is /work/repo/sub, whose entry has no lastModelUsage, so the lookup
  // climbs to /work/repo. It must stop there: the /work entry names the [1m] model and would turn
  // the 200,000 results for the plain model into 1,000,000.
  auto config = [&](Json usage) {
    return Json{{"projects",
                 {{"/work/repo/sub", {{"history", Json::array()}}},
                  {"/work/repo", {{"lastModelUsage", usage}}},
                  {"/work", {{"lastModelUsage", {{m + "[1m]", 1}}}}}}}};
  };
  EXPECT_EQ(window_of(m, 100, config({{m + "[1m]", 1}})), 1'000'000u);
  // With both the plain and the [1m] name recorded, the config does not settle the matter and the
  // smaller window is kept.
  EXPECT_EQ(window_of(m, 101, config({{m + "[1m]", 1}, {m, 1}})), 200'000u);
  EXPECT_EQ(window_of(m, 102, config({{m, 1}})), 200'000u);
  EXPECT_EQ(window_of(m + "[1m]", 103, Json::object()), 1'000'000u);
  // Without a config entry, use above 200,000 shows that the window must be the larger one;
  // exactly 200,000 still fits the smaller.
  EXPECT_EQ(window_of(m, 200'001, Json::object()), 1'000'000u);
  EXPECT_EQ(window_of(m, 200'000, Json::object()), 200'000u);
}

TEST_F(ContextCommands, LargeTranscriptsAndGrokSessions) {
  // The only turn lies early in a 600 KiB file: found by the whole-file read.
  write_file(projects / "-p" / (kId + ".jsonl"),
             assistant({.input = 77}) + std::string(600 * 1024, ' ') + "\n");
  // A Grok session's log.
  fs::path grok = home.path() / ".grok/sessions/-work-repo" / kOther / "updates.jsonl";
  write_file(grok, grok_turn(250'000, 50'000, {{"grok-4.5", {{"totalTokens", 300'000}}}}));
  start();
  Json r = context({kId, kOther});
  ASSERT_EQ(r.size(), 2u) << r.dump();
  // The last 512 KiB lie inside one line of spaces, which is dropped as cut, so the tail alone
  // holds no turn.
  EXPECT_EQ(r[0]["used_tokens"], 77);
  EXPECT_EQ(r[1]["used_tokens"], 300'000);
  EXPECT_EQ(r[1]["window_tokens"], 500'000);
  EXPECT_EQ(r[1]["model"], "grok-4.5");
  // Despite its name, the command also recognises a Grok session, here with an empty cwd.
  EXPECT_EQ(ok("claude_session_exists", {{"cwd", ""}, {"sessionId", kOther}}), true);
}

TEST_F(ContextCommands, MissingTranscriptIsLookedForEverySeventhRequest) {
  start();
  EXPECT_EQ(context({kId}), Json::array());
  write_file(projects / "-p" / (kId + ".jsonl"), assistant({.input = 3}));
  // The first miss is remembered, so these six requests answer empty although the file now exists;
  // the seventh looks again and finds it.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(context({kId}), Json::array()) << i;
  EXPECT_EQ(context({kId}).size(), 1u);
  // A request that does not name it forgets it.
  EXPECT_EQ(context({}), Json::array());
}

class GrokCommands : public ContextCommands {
 protected:
  TempDir grok_home;
  // Must run before start(), since the driver process takes its environment when launched. The
  // base members already exist by then, and unsetting the variable afterwards keeps it out of
  // later tests.
  void SetUp() override { ::setenv("GROK_HOME", grok_home.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("GROK_HOME"); }
  fs::path log(const std::string& parent, const std::string& session) {
    return grok_home.path() / "sessions" / parent / session / "updates.jsonl";
  }
};

TEST_F(GrokCommands, DayTotalFullestSessionAndCache) {
  // Ignored: ~/.grok when GROK_HOME is set, subagent folders, and a log that is not UTF-8.
  write_file(home.path() / ".grok/sessions/a/s/updates.jsonl", grok_turn(9'000, 0, Json::object()));
  write_file(log("x-subagent-1", "s"), grok_turn(9'000, 0, Json::object()));
  write_file(log("a", "subagents"), grok_turn(9'000, 0, Json::object()));
  write_file(log("a", "bad"), grok_turn(9'000, 0, Json::object()) + "\xff\n");
  // Counted: a turn dated today; a turn before midnight (or dated by text) is only a last turn.
  write_file(log("a", "subagents-not"), grok_turn(64'000, 0, {{"grok-4.20", Json::object()}}));
  // Neither turn counts for today, but the second still sets the session's context: 30,000 +
  // 34,000 = 64,000 under grok-4.5.
  write_file(log("b", "s1"),
             grok_turn(40'000, 24'000, {{"grok-4.2", {{"totalTokens", 5}}}}, 1) +
                 grok_turn(30'000, 34'000, {{"grok-4.5", {{"totalTokens", 5}}}}, "today"));
  // At 1,200,000 tokens this exceeds even the largest window, and it must not be the session
  // reported.
  write_file(log("b", "big"), grok_turn(1'200'000, 0, {{"grok-4.6", Json::object()}}, 0));
  start();
  Json r = ok("grok_usage", {{"force", false}});
  // Only a/subagents-not adds to the day's total. The percentage is 64,000 / 256,000 = 25 for
  // b/s1, or 64,000 / 1,000,000 = 6.4 for the other. Sessions are thus ranked by tokens, since
  // percentages would not tie. The fetch time is copied from the answer because it cannot be
  // predicted.
  Json want{{"available", true},
            {"today_tokens", 64'000},
            {"context_percent", 25.0},
            {"context_used", 64'000},
            {"context_window", 256'000},
            {"model", "grok-4.5"},
            {"fetched_at_ms", r["fetched_at_ms"]}};
  // b/s1 and a/subagents-not both carry 64,000 at their last turn; which is met first depends
  // on the listing, so the model is checked against either.
  if (r["model"] == "grok-4.20") {
    want["model"] = "grok-4.20";
    want["context_window"] = 1'000'000;
    want["context_percent"] = 6.4;
  }
  EXPECT_EQ(r.dump(), want.dump());

  // Kept for a minute; force scans again.
  fs::remove_all(grok_home.path() / "sessions");
  // The logs are gone, so an equal answer, fetch time included, can only be the remembered one.
  EXPECT_EQ(ok("grok_usage", {{"force", false}}), r);
  // With nothing to scan, the total is 0, but the context fields are null rather than 0.
  Json empty = ok("grok_usage", {{"force", true}});
  EXPECT_EQ(empty["available"], false);
  EXPECT_EQ(empty["today_tokens"], 0);
  EXPECT_TRUE(empty["context_percent"].is_null());
  EXPECT_TRUE(empty["model"].is_null());
  // A number is not accepted in place of a boolean.
  EXPECT_TRUE(driver->call("grok_usage", {{"force", 1}}).contains("err"));
}

}  // namespace
}  // namespace zindo::testing
