// OpenCode's statistics: the strict parse of sqlite3's output, and the command through the
// test driver over OpenCode-shaped databases made with the real sqlite3 program.
#include "desktop/opencode_stats.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/process.hpp"
#include "desktop/tests/driver_client.hpp"

namespace zindo::testing {
namespace {

using Json = core::OrderedJson;
namespace fs = std::filesystem;
namespace oc = desktop::opencode_stats;

TEST(OpencodeStats, ParseIsStrict) {
  auto good = oc::parse("3|1.25|100|200|0|50|10");
  ASSERT_TRUE(good);
  // The time of the fetch differs on each run, so it is copied from the result; the dumps are
  // compared as text, so key order counts too.
  Json want{{"available", true},
            {"sessions", 3},
            {"cost", 1.25},
            {"tokens_input", 100},
            {"tokens_output", 200},
            {"tokens_reasoning", 0},
            {"tokens_cache_read", 50},
            {"tokens_cache_write", 10},
            {"fetched_at_ms", (*good)["fetched_at_ms"]}};
  EXPECT_EQ(good->dump(), want.dump());
  // A leading sign, an exponent, negative figures and an eighth field do not make the parse fail.
  EXPECT_TRUE(oc::parse("+3|-1e2|-100|200|0|50|10|extra"));
  // JSON has no infinity, so an infinite cost comes out as null while the rest of the row still
  // parses.
  EXPECT_TRUE((*oc::parse("0|inf|0|0|0|0|0"))["cost"].is_null());
  // In turn: a field short, a leading space, a fraction in a token count, a second line, an empty
  // field, hexadecimal, a count past 64 bits, a doubled sign, and no output.
  for (const char* bad :
       {"3|1.25|100|200|0|50", "3| 1.25|100|200|0|50|10", "3|1.25|100|200.5|0|50|10",
        "3|1.25|100|200|0|50|10\n4", "3||100|200|0|50|10", "3|0x1p3|1|1|1|1|1",
        "99999999999999999999|0|0|0|0|0|0", "++3|0|0|0|0|0|0", ""})
    EXPECT_FALSE(oc::parse(bad)) << bad;
}

class OpencodeCommand : public ::testing::Test {
 protected:
  TempHome home;
  TempDir data;
  TempDir xdg;
  // The environment belongs to the whole process, so a value left set would reach later tests.
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

  // A failed ASSERT here only returns from this helper; the calling test runs on.
  static void sqlite(const fs::path& db, const std::string& sql) {
    auto r = core::process::run({"/usr/bin/sqlite3", db.string(), sql});
    ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().message);
  }
  static constexpr const char* kSchema =
      "CREATE TABLE session (id TEXT PRIMARY KEY, title TEXT, cost REAL, tokens_input INTEGER,"
      " tokens_output INTEGER, tokens_reasoning INTEGER, tokens_cache_read INTEGER,"
      " tokens_cache_write INTEGER);";
  // Each call builds a new driver, after the test has set XDG_DATA_HOME for that step.
  Json stats() {
    DesktopDriver driver(data.path());
    Json a = driver.call("opencode_stats");
    EXPECT_TRUE(a.contains("ok")) << a.dump();
    Json ok = a.value("ok", Json());
    ok.erase("fetched_at_ms");
    return ok;
  }
};

// Keys stand in the order the command answers them, since callers compare dumps.
Json figures(bool available, std::int64_t sessions, double cost, std::int64_t in, std::int64_t out,
             std::int64_t reasoning, std::int64_t read, std::int64_t write) {
  return Json{
      {"available", available},    {"sessions", sessions},       {"cost", cost},
      {"tokens_input", in},        {"tokens_output", out},       {"tokens_reasoning", reasoning},
      {"tokens_cache_read", read}, {"tokens_cache_write", write}};
}

TEST_F(OpencodeCommand, SumsSessionsReadOnly) {
  fs::path db = xdg.path() / "opencode/opencode.db";
  fs::create_directories(db.parent_path());
  ::setenv("XDG_DATA_HOME", xdg.path().c_str(), 1);
  EXPECT_EQ(stats().dump(), figures(false, 0, 0, 0, 0, 0, 0, 0).dump());

  sqlite(db, kSchema);
  // SQL's SUM over no rows is NULL, yet an empty table must answer zeros and still be available.
  EXPECT_EQ(stats().dump(), figures(true, 0, 0, 0, 0, 0, 0, 0).dump());
  // Session c is counted but its NULLs add nothing: cost 1.0 + 0.25 = 1.25, output 150 + 50 = 200,
  // cache read 40 + 10 = 50. One title holds the quote and the column separator.
  sqlite(db,
         "INSERT INTO session VALUES ('a','one',1.0,100,150,0,40,10),"
         "('b','it''s | two',0.25,0,50,0,10,0),('c','three',NULL,NULL,NULL,NULL,NULL,NULL);");
  auto before = fs::last_write_time(db);
  EXPECT_EQ(stats().dump(), figures(true, 3, 1.25, 100, 200, 0, 50, 10).dump());
  EXPECT_EQ(fs::last_write_time(db), before);

  // An empty XDG_DATA_HOME falls back to ~/.local/share; a file that is not a database and a
  // database without the table both answer unavailable.
  ::setenv("XDG_DATA_HOME", "", 1);
  write_file(home.path() / ".local/share/opencode/opencode.db", "not a database");
  EXPECT_EQ(stats()["available"], false);
  // sqlite3 cannot create a table in a file that is not a database, so the old one goes first.
  fs::remove(home.path() / ".local/share/opencode/opencode.db");
  sqlite(home.path() / ".local/share/opencode/opencode.db", "CREATE TABLE other (x);");
  EXPECT_EQ(stats()["available"], false);
}

TEST_F(OpencodeCommand, MissingProgramIsAnError) {
  fs::path db = xdg.path() / "opencode/opencode.db";
  // The file has to exist: without one the answer is "unavailable", as above, not an error.
  write_file(db, "");
  ::setenv("XDG_DATA_HOME", xdg.path().c_str(), 1);
  auto r = oc::stats(xdg.path() / "no-such-sqlite3");
  ASSERT_FALSE(r);
  // rfind from position 0 tests for a prefix, leaving the rest of the message open.
  EXPECT_EQ(r.error().message.rfind("sqlite3 failed: ", 0), 0u) << r.error().message;
}

}  // namespace
}  // namespace zindo::testing
