// Claude Code's local meter over generated transcripts in Claude Code's JSON Lines format:
// pricing, de-duplication, the folder walk, unreadable lines, the scan and reply caches, and
// the spend windows, through the parser directly and through the test driver.
#include "desktop/claude_code_usage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "desktop/tests/driver_client.hpp"

namespace zindo::testing {
namespace {

using Json = core::OrderedJson;
namespace fs = std::filesystem;
namespace usage = desktop::claude_code_usage;

// One assistant line as Claude Code writes it.
struct Line {
  std::string id = "msg_1";
  // Without a request id the parsed entry has no key, and entries without a key are not
  // de-duplicated.
  std::optional<std::string> request = "req_1";
  std::string model = "claude-sonnet-4-5";
  std::int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
  // When set, adds the object that splits cache writes by lifetime; when empty, only the total in
  // cache_write is reported.
  std::optional<std::int64_t> one_hour;
  std::optional<std::string> session = "s1";
  std::optional<std::string> timestamp = "2026-01-01T00:00:00.000Z";
  std::optional<std::string> cwd = "/work/a";
};

std::string line(const Line& l) {
  Json usage_obj{{"input_tokens", l.input},
                 {"output_tokens", l.output},
                 {"cache_read_input_tokens", l.cache_read},
                 {"cache_creation_input_tokens", l.cache_write}};
  // The five-minute count stays 0 whatever the total is. Prices therefore have to come from the
  // total less the one-hour part, not from this field.
  if (l.one_hour)
    usage_obj["cache_creation"] = {{"ephemeral_5m_input_tokens", 0},
                                   {"ephemeral_1h_input_tokens", *l.one_hour}};
  Json j{{"parentUuid", nullptr}, {"type", "assistant"}};
  if (l.session) j["sessionId"] = *l.session;
  if (l.cwd) j["cwd"] = *l.cwd;
  if (l.request) j["requestId"] = *l.request;
  if (l.timestamp) j["timestamp"] = *l.timestamp;
  j["message"] = {{"id", l.id},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", l.model},
                  {"content", Json::array({{{"type", "text"}, {"text", "ok"}}})},
                  {"usage", usage_obj}};
  return j.dump() + "\n";
}

// A line without usage figures, which the parser must pass over.
std::string user_line() {
  return R"({"type":"user","message":{"role":"user","content":"hi"},"sessionId":"s1"})"
         "\n";
}

// Returns -1 unless the line gives exactly one entry. No real cost is negative, so a line that is
// dropped or counted twice cannot pass for a price.
double cost_of(const Line& l, const TempDir& dir) {
  write_file(dir.path() / "t.jsonl", line(l));
  auto entries = usage::parse_file(dir.path() / "t.jsonl");
  return entries.size() == 1 ? entries[0].cost : -1;
}

TEST(ClaudeCodeUsage, PricesByModelPrefixAndCacheSplit) {
  TempDir dir;
  struct Case {
    std::string model;
    std::int64_t input, output, cache_read, cache_write;
    std::optional<std::int64_t> one_hour;
    double want;
  };
  // Prices are in dollars per million tokens. With 1000 tokens written to the cache, 400 of them
  // for an hour, 600 cost 3 × 1.25 and 400 cost 6, together $0.00465. A one-hour count of 1500
  // exceeds the total of 1000: it is charged in full and the remainder counts as zero, not as a
  // negative cost. Without a split, the whole total is charged at the five-minute rate.
  const Case cases[] = {
      {"claude-haiku-4-5", 1'000'000, 0, 0, 0, {}, 1.0},
      {"claude-haiku-4-5", 0, 0, 1'000'000, 0, {}, 0.1},
      {"claude-opus-4-1", 0, 1'000'000, 0, 0, {}, 25},
      {"claude-3-opus-x", 1'000'000, 0, 0, 0, {}, 15},
      {"claude-3-5-haiku-2024", 1'000'000, 1'000'000, 0, 0, {}, 4.8},
      {"claude-sonnet-4", 0, 0, 0, 1000, 400, (600 * 3 * 1.25 + 400 * 6) / 1e6},
      {"claude-sonnet-4", 0, 0, 0, 1000, 1500, 1500 * 6 / 1e6},
      {"claude-sonnet-4", 0, 0, 0, 1000, {}, 1000 * 3 * 1.25 / 1e6},
      {"gpt-5", 1'000'000, 1'000'000, 0, 0, {}, 18},  // fallback 3 and 15
      {"", 1'000'000, 0, 0, 0, {}, 3},
  };
  for (const auto& c : cases) {
    Line l{.model = c.model,
           .input = c.input,
           .output = c.output,
           .cache_read = c.cache_read,
           .cache_write = c.cache_write,
           .one_hour = c.one_hour};
    EXPECT_NEAR(cost_of(l, dir), c.want, 1e-12) << c.model << " " << c.cache_write;
  }
}

TEST(ClaudeCodeUsage, ParseFieldsStopsAtBadUtf8AndReadsCrlf) {
  TempDir dir;
  // The second line holds the word "usage" but is not JSON: it is skipped, and reading goes on.
  std::string text = user_line() + "not json but has \"usage\"\n";
  Line a{.input = 5};
  a.timestamp = "2026-03-01T10:00:00+02:00";
  std::string first = line(a);
  // Puts the carriage return just before the final newline, which makes this one line end in CRLF.
  first.insert(first.size() - 1, "\r");
  text += first;
  // A missing request, a missing session and an unreadable time each leave their own field empty;
  // the entry and its 7 tokens still count.
  Line b{.id = "m2", .request = std::nullopt, .input = 7, .session = std::nullopt};
  b.timestamp = "yesterday";
  text += line(b);
  for (int i = 3; i < 8; ++i) text += line(Line{.id = "m" + std::to_string(i), .input = 1});
  text += "{\"bad\":\"\xff\xfe\",\"usage\":1}\n";  // the tenth line
  // Invalid UTF-8 ends the reading of the file, so this line must not count. Its 1000 tokens would
  // stand out in the sum below.
  text += line(Line{.id = "after", .input = 1000});
  write_file(dir.path() / "t.jsonl", text);

  auto e = usage::parse_file(dir.path() / "t.jsonl");
  // The two lines built by hand and the five from the loop.
  ASSERT_EQ(e.size(), 7u);
  EXPECT_EQ(e[0].key, "msg_1:req_1");
  EXPECT_EQ(e[0].input, 5);
  EXPECT_EQ(e[0].timestamp_ms, 1772352000000);  // 08:00 UTC
  EXPECT_EQ(e[0].session, "s1");
  EXPECT_EQ(e[0].cwd, "/work/a");
  EXPECT_FALSE(e[1].key);
  EXPECT_FALSE(e[1].session);
  EXPECT_FALSE(e[1].timestamp_ms);
  std::int64_t sum = 0;
  for (const auto& x : e) sum += x.input;
  EXPECT_EQ(sum, 5 + 7 + 5);
  EXPECT_TRUE(usage::parse_file(dir.path() / "missing.jsonl").empty());
}

TEST(ClaudeCodeUsage, TokenCountsTakeOnlySigned64BitIntegers) {
  TempDir dir;
  // The line has no "type", and its session is spelled "session_id"; it is still read as an entry.
  write_file(dir.path() / "t.jsonl",
             R"({"message":{"id":"a","usage":{"input_tokens":-4,"output_tokens":1.5,)"
             R"("cache_read_input_tokens":18446744073709551615,)"
             R"("cache_creation_input_tokens":"9"}},"session_id":"alt","timestamp":1})"
             "\n");
  auto e = usage::parse_file(dir.path() / "t.jsonl");
  ASSERT_EQ(e.size(), 1u);
  // A negative integer is kept as it is. The fraction, the value 2^64 - 1, which does not fit a
  // signed 64-bit integer, and the number in quotes count as 0.
  EXPECT_EQ(e[0].input, -4);
  EXPECT_EQ(e[0].output, 0);
  EXPECT_EQ(e[0].cache_read, 0);
  EXPECT_EQ(e[0].cache_write, 0);
  EXPECT_EQ(e[0].session, "alt");
  EXPECT_FALSE(e[0].key);
  // A time has to be a string, so the number 1 gives none.
  EXPECT_FALSE(e[0].timestamp_ms);
}

// Lines whose reading depends on JSON's corners: a repeated key counts its last value, an
// integer beyond 64 bits or a negative zero counts as no tokens, escapes are decoded, a line
// split across the reader's chunks still counts.
TEST(ClaudeCodeUsage, JsonCornersReadAsAFullParserReadsThem) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string text;
    std::int64_t input, output;
    std::optional<std::string> key;
  } cases[] = {
      {"repeated keys: the last wins",
       R"({"message":{"id":"a","usage":{"input_tokens":1},"usage":{"input_tokens":2,)"
       R"("input_tokens":3}},"requestId":"x","requestId":"r"})",
       3, 0, "a:r"},
      {"an integer beyond 64 bits and a negative zero",
       R"({"message":{"id":"a","usage":{"input_tokens":-0,)"
       R"("output_tokens":123456789012345678901234567890}},"requestId":"r"})",
       0, 0, "a:r"},
      {"escapes in keys and values",
       R"({"mess\u0061ge":{"id":"\u00e9\"","usage":{"input_tokens":4}},"requestId":"r\/1"})", 4, 0,
       "\xc3\xa9\":r/1"},
      {"a long line", line(Line{.id = std::string(3 << 20, 'x'), .input = 9}), 9, 0,
       std::string(3 << 20, 'x') + ":req_1"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    if (!text.ends_with('\n')) text += '\n';
    // The lines around it show that the reader finds the right start and end of the tested one,
    // however long it is.
    write_file(dir.path() / "t.jsonl", user_line() + text + user_line());
    auto e = usage::parse_file(dir.path() / "t.jsonl");
    ASSERT_EQ(e.size(), 1u) << c.what;
    EXPECT_EQ(e[0].input, c.input) << c.what;
    EXPECT_EQ(e[0].output, c.output) << c.what;
    EXPECT_EQ(e[0].key, c.key) << c.what;
  }
}

TEST(ClaudeCodeUsage, Rfc3339) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  // A fraction is scaled by its number of digits, so ".5" is 500 ms, and digits beyond
  // milliseconds are cut off: 1.123456789 s gives 1123. The offset is subtracted, so 01:00 at
  // +01:00 is 0. Rejected are days that do not exist, hour 24, a point without digits, a missing
  // offset and trailing text.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00.5Z", 500},
      {"1970-01-01t00:00:01.123456789z", 1123},
      {"1970-01-01T01:00:00+01:00", 0},
      {"1969-12-31T23:00:00-01:00", 0},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00", std::nullopt},
      {"2026-01-01T00:00:00.Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-01-01T24:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(usage::parse_rfc3339_ms(c.text), c.want) << c.text;
}

TEST(ClaudeCodeUsage, WalkFindsFiveLevelsDownAndSkipsLinks) {
  TempDir dir;
  fs::path p = dir.path();
  write_file(p / "top.jsonl", "");
  write_file(p / "a/b/c/d/e/deep5.jsonl", "");
  write_file(p / "a/b/c/d/e/f/deep6.jsonl", "");
  write_file(p / "a/upper.JSONL", "");
  write_file(p / "a/notes.txt", "");
  fs::create_symlink(p / "top.jsonl", p / "a/link.jsonl");
  fs::create_directory_symlink(p / "a/b", p / "linked_dir");
  std::vector<fs::path> found;
  // The starting folder is the first of the six levels, so a file five folders down is found and
  // one six down is not.
  usage::walk(p, 6, found);
  // Directory order is unspecified, so the result is sorted before it is compared.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<fs::path>{p / "a/b/c/d/e/deep5.jsonl", p / "top.jsonl"}));
}

TEST(ClaudeCodeUsage, TranscriptTotalsDeduplicatesAndRounds) {
  TempDir dir;
  // One input token of this model costs 0.8 millionths of a dollar. That rounds to 1, where
  // cutting off would give 0.
  Line haiku{.model = "claude-3-5-haiku", .input = 1};
  write_file(dir.path() / "one.jsonl", line(haiku));
  Line second = haiku;
  second.request = "req_2";
  // The first and last lines share message and request and count once; the second differs in its
  // request and counts too. Two tokens cost 1.6 millionths, rounded to 2.
  write_file(dir.path() / "two.jsonl", line(haiku) + line(second) + line(haiku));
  auto one = usage::transcript_totals(dir.path() / "one.jsonl");
  EXPECT_EQ(one.input, 1);
  EXPECT_EQ(one.cost_micro_usd, 1);
  auto two = usage::transcript_totals(dir.path() / "two.jsonl");
  EXPECT_EQ(two.input, 2);
  EXPECT_EQ(two.cost_micro_usd, 2);
  // A transcript that cannot be read gives zeros, not an error.
  auto none = usage::transcript_totals(dir.path() / "missing.jsonl");
  EXPECT_EQ(
      std::tie(none.input, none.output, none.cache_read, none.cache_write, none.cost_micro_usd),
      std::make_tuple(0, 0, 0, 0, 0));
}

// Through the driver, with HOME pointing at a fresh folder.
class UsageCommands : public ::testing::Test {
 protected:
  // Declared before the driver, so HOME already points at the temporary folder when the driver
  // starts, and the driver is gone before the folder is removed.
  TempHome home;
  TempDir data;
  fs::path projects = home.path() / ".claude" / "projects";
  // Left empty until start, so that a test can write its transcripts before the program runs.
  std::optional<DesktopDriver> driver;

  void start() { driver.emplace(data.path()); }
  // On an error this records a failure with the driver's log and returns a null value, so the test
  // carries on.
  Json ok(const std::string& cmd, const Json& args) {
    Json a = driver->call(cmd, args);
    EXPECT_TRUE(a.contains("ok")) << cmd << ": " << a.dump() << driver->log_text();
    return a.value("ok", Json());
  }
  Json usage_reply(bool force) {
    Json j = ok("claude_code_usage", {{"force", force}});
    // The time of the scan differs between runs, so it is removed before replies are compared as a
    // whole.
    j.erase("fetched_at_ms");
    return j;
  }
};

Json totals(bool available, std::int64_t in, std::int64_t out, std::int64_t read,
            std::int64_t write, double cost) {
  // Keys keep this order, which matters where the text of two replies is compared.
  return Json{{"available", available},
              {"tokens_input", in},
              {"tokens_output", out},
              {"tokens_cache_read", read},
              {"tokens_cache_write", write},
              {"tokens_total", in + out + read + write},
              {"cost_usd", cost}};
}

TEST_F(UsageCommands, NoFolderEmptyFolderAndArgumentErrors) {
  start();
  // A missing folder is reported as not available, while an existing but empty one is available
  // with zero totals.
  EXPECT_EQ(usage_reply(false).dump(), totals(false, 0, 0, 0, 0, 0).dump());
  // The text "true" is not accepted as a boolean, and the error has to name the argument.
  Json bad = driver->call("claude_code_usage", {{"force", "true"}});
  EXPECT_NE(bad.value("err", std::string()).find("force"), std::string::npos) << bad.dump();
  Json missing = driver->call("claude_spend_windows", Json::object());
  EXPECT_TRUE(missing.contains("err"));
  Json fraction = driver->call("claude_spend_windows", {{"sinceMs", {1.5}}});
  EXPECT_TRUE(fraction.contains("err"));

  fs::create_directories(projects);
  // Force is needed here because the earlier reply, made before the folder existed, may still be
  // cached.
  EXPECT_EQ(usage_reply(true).dump(), totals(true, 0, 0, 0, 0, 0).dump());
  Json w = ok("claude_spend_windows", {{"sinceMs", Json::array()}});
  EXPECT_EQ(w["available"], true);
  EXPECT_EQ(w["windows"], Json::array());
}

TEST_F(UsageCommands, TotalsDeduplicateAcrossFilesAndFollowChanges) {
  // The same message in two files counts once, as in the file that sorts first.
  Line shared{.model = "claude-haiku-4-5", .input = 1'000'000};
  write_file(projects / "a-proj/s1.jsonl", line(shared));
  Line copy = shared;
  copy.model = "claude-opus-4";  // would cost 5 if this copy counted
  write_file(projects / "b-proj/s2.jsonl", line(copy) + line(Line{.id = "x", .output = 10}));
  // The message "y" has no request id and hence no key, so its two appearances both count: cache
  // reads are 3 + 3 = 6.
  write_file(projects / "b-proj/sub/s3.jsonl",
             line(Line{.id = "y", .request = std::nullopt, .cache_read = 3, .cache_write = 4}));
  write_file(projects / "b-proj/sub/s4.jsonl",
             line(Line{.id = "y", .request = std::nullopt, .cache_read = 3}) +
                 line(Line{.id = "z", .model = "gpt-5"}) + line(Line{.id = "w", .model = ""}));
  start();
  // One million haiku input tokens cost $1; the rest is at sonnet rates: 10 output at 15, 6 cache
  // reads at 0.3 and 4 cache writes at 3.75 per million. "z" and "w" have no tokens and add
  // nothing.
  const double cost = 1.0 + 10 * 15 / 1e6 + (6 * 0.3 + 4 * 3.75) / 1e6;
  Json first = ok("claude_code_usage", {{"force", false}});
  Json want = totals(true, 1'000'000, 10, 6, 4, cost);
  Json got = first;
  got.erase("fetched_at_ms");
  ASSERT_EQ(got.size(), want.size());
  for (auto& [k, v] : want.items()) {
    if (k == "cost_usd")
      EXPECT_NEAR(got[k].get<double>(), cost, 1e-12);
    else
      EXPECT_EQ(got[k], v) << k;
  }
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys.back(), "fetched_at_ms");
  // An unknown model is named once; an empty one is not.
  EXPECT_NE(driver->log_text().find("no price row for gpt-5 \u2014 costing at FALLBACK rates; "
                                    "add them to PRICES"),
            std::string::npos)
      << driver->log_text();

  // Within the cache the reply is the same, time included; a changed file shows on force.
  fs::remove(projects / "b-proj/s2.jsonl");
  // The removed file still counts, because the cached reply is returned without a new scan.
  EXPECT_EQ(ok("claude_code_usage", {{"force", false}}), first);
  Json forced = ok("claude_code_usage", {{"force", true}});
  // The 10 output tokens were in the removed file. The line after this shows that a forced reply
  // also replaces the cached one.
  EXPECT_EQ(forced["tokens_output"], 0);
  EXPECT_EQ(ok("claude_code_usage", {{"force", false}}), forced);

  // Same size and time keeps the parsed lines; a new time re-reads the file.
  fs::path s1 = projects / "a-proj/s1.jsonl";
  struct stat before {};
  ASSERT_EQ(::stat(s1.c_str(), &before), 0);
  std::string text = line(shared);
  // The replacement has the same number of digits, so the size of the file does not change.
  text.replace(text.find("1000000"), 7, "2000000");
  write_file(s1, text);
  // Both times are put back to the nanosecond, so neither size nor time reveals the new content
  // and the old count of 1,000,000 remains.
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, s1.c_str(), times, 0), 0);
  EXPECT_EQ(ok("claude_code_usage", {{"force", true}})["tokens_input"], 1'000'000);
  // One nanosecond is enough to count as a change. The remainder keeps the field below one second,
  // as utimensat requires.
  times[1].tv_nsec = (times[1].tv_nsec + 1) % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, s1.c_str(), times, 0), 0);
  EXPECT_EQ(ok("claude_code_usage", {{"force", true}})["tokens_input"], 2'000'000);
}

TEST_F(UsageCommands, SpendWindows) {
  const std::int64_t t0 = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
  // Formats minutes after midnight: 60 gives "2026-01-01T01:00:00Z".
  auto at = [](int minutes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "2026-01-01T%02d:%02d:00Z", minutes / 60, minutes % 60);
    return std::string(buf);
  };
  std::string text;
  // Session b: 10 tokens at 0:00 with cwd /b1, 20 at 1:00 without a cwd.
  text += line(Line{.id = "1", .input = 10, .session = "b", .timestamp = at(0), .cwd = "/b1"});
  text +=
      line(Line{.id = "2", .input = 20, .session = "b", .timestamp = at(60), .cwd = std::nullopt});
  // Session a: the same cost as b in the later window (20 input tokens at 1:00).
  text += line(Line{.id = "3", .input = 20, .session = "a", .timestamp = at(60), .cwd = "/a"});
  // No session, at 1:00; a duplicate of it; no time, and a time that does not parse.
  text += line(Line{.id = "4", .input = 5, .session = std::nullopt, .timestamp = at(60)});
  text += line(Line{.id = "4", .input = 5, .session = std::nullopt, .timestamp = at(60)});
  // This entry and the next cannot be placed in a window. Their 2000 tokens appear only as undated
  // cost, not in the token or session figures.
  text += line(Line{.id = "5", .input = 1000, .timestamp = std::nullopt});
  text += line(Line{.id = "6", .input = 1000, .timestamp = "2026-01-01 garbage"});
  // Session c never gives a cwd.
  text +=
      line(Line{.id = "7", .input = 1, .session = "c", .timestamp = at(0), .cwd = std::nullopt});
  write_file(projects / "p/t.jsonl", text);
  start();

  Json since = Json::array({t0 + 3'600'000, t0, 0});
  // These seven starts lie after all entries. Ten are asked for but only the first eight are
  // answered, in the order given and without sorting.
  for (int i = 0; i < 7; ++i) since.push_back(t0 + 100'000'000 + i);  // ten in all
  Json reply = ok("claude_spend_windows", {{"sinceMs", since}});
  std::vector<std::string> keys;
  for (auto& [k, v] : reply.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "windows", "fetched_at_ms"}));
  const Json& w = reply["windows"];
  ASSERT_EQ(w.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(w[i]["since_ms"], since[i]);
  const double per = 3 / 1e6;  // sonnet input price per token
  auto session = [&](const char* id, const char* cwd, std::int64_t tokens, std::int64_t last) {
    return Json{{"session_id", id},
                {"cwd", cwd},
                {"tokens", tokens},
                {"cost_usd", tokens * per},
                {"last_ms", last}};
  };
  // The undated cost is the same in each window, whatever its start.
  const double undated = 2000 * per;
  // The start is inclusive, so the entries at exactly 1:00 count: 20 for "a", 20 for "b" and 5
  // without a session make 45. Equal costs are ordered by session id. The folder of "b" is empty
  // because the line that names it lies before this window.
  Json later{{"since_ms", t0 + 3'600'000},
             {"tokens", 45},
             {"cost_usd", 45 * per},
             {"sessions", Json::array({session("a", "/a", 20, t0 + 3'600'000),
                                       session("b", "", 20, t0 + 3'600'000)})},
             {"unattributed_tokens", 5},
             {"unattributed_cost_usd", 5 * per},
             {"undated_cost_usd", undated}};
  EXPECT_EQ(w[0].dump(), later.dump());
  // All dated entries: 10 + 20 + 20 + 5 + 1 = 56. Sessions run from the highest cost down, and "b"
  // now has its folder, taken from its line at 0:00.
  Json all{
      {"since_ms", t0},
      {"tokens", 56},
      {"cost_usd", 56 * per},
      {"sessions", Json::array({session("b", "/b1", 30, t0 + 3'600'000),
                                session("a", "/a", 20, t0 + 3'600'000), session("c", "", 1, t0)})},
      {"unattributed_tokens", 5},
      {"unattributed_cost_usd", 5 * per},
      {"undated_cost_usd", undated}};
  // Sums of floats: compare the structure exactly and the costs within rounding.
  auto near = [](const Json& got, const Json& want) {
    // A failed assertion here leaves only this lambda, not the test.
    ASSERT_EQ(got.size(), want.size());
    for (auto& [k, v] : want.items()) {
      if (v.is_number_float())
        EXPECT_NEAR(got[k].get<double>(), v.get<double>(), 1e-12) << k;
      else if (v.is_array()) {
        ASSERT_EQ(got[k].size(), v.size()) << k;
        for (size_t i = 0; i < v.size(); ++i) {
          EXPECT_EQ(got[k][i]["session_id"], v[i]["session_id"]);
          EXPECT_EQ(got[k][i]["cwd"], v[i]["cwd"]);
          EXPECT_EQ(got[k][i]["tokens"], v[i]["tokens"]);
          EXPECT_EQ(got[k][i]["last_ms"], v[i]["last_ms"]);
        }
      } else
        EXPECT_EQ(got[k], v) << k;
    }
  };
  near(w[1], all);
  // Nothing is dated before t0, so a start of 0 gives the same figures.
  all["since_ms"] = 0;
  near(w[2], all);
  // A window after the last entry is still returned, with no tokens or sessions but with the
  // undated cost.
  EXPECT_EQ(w[3]["tokens"], 0);
  EXPECT_EQ(w[3]["sessions"], Json::array());
  EXPECT_NEAR(w[3]["undated_cost_usd"].get<double>(), undated, 1e-12);
}

}  // namespace
}  // namespace zindo::testing
