// The provenance report and export over sessions in a real workspace database, through the
// real dispatcher for the command paths.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/provenance.hpp"
#include "desktop/provenance.hpp"
#include "desktop/tests/test_app.hpp"

namespace zindo::desktop::provenance {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::read_file;
using testing::TestApp;
using testing::write_file;

// Inserts a finished (or running, without `ended`) session with the given columns.
void insert(const core::db::Pool& pool, const std::string& id, int64_t started,
            std::optional<int64_t> ended, int64_t prompts = 0, int64_t cost = 0,
            const std::string& agent_name = "Claude") {
  auto conn = pool.get();
  ASSERT_TRUE(conn);
  auto st = (*conn)->prepare(
      "INSERT INTO agent_sessions (id, pane_id, workspace_id, agent_name, agent_kind, "
      "started_at, ended_at, updated_at, outcome, prompts, tokens_input, tokens_output, "
      "tokens_cache_read, tokens_cache_write, cost_usd_micros, worktree) "
      "VALUES (?1, 'pane', 'ws', ?2, 'claude', ?3, ?4, ?3, ?5, ?6, 10, 20, 30, 40, ?7, 1)");
  ASSERT_TRUE(st);
  st->bind(1, id).bind(2, agent_name).bind(3, started).bind(4, ended);
  st->bind(5, ended ? "closed" : "running").bind(6, prompts).bind(7, cost);
  ASSERT_TRUE(st->run());
}

void add_history(const core::db::Pool& pool, const std::string& id, int64_t at,
                 const std::string& status) {
  auto conn = pool.get();
  auto st = (*conn)->prepare("INSERT INTO agent_session_status VALUES (?1, ?2, ?3)");
  st->bind(1, id).bind(2, at).bind(3, status);
  ASSERT_TRUE(st->run());
}

TEST(ProvenanceFormats, DurationLabels) {
  const std::vector<std::tuple<int64_t, std::optional<int64_t>, std::string>> cases = {
      {0, 59, "59s"},        {0, 60, "1m 00s"},   {0, 3599, "59m 59s"},
      {0, 3600, "1h 00m"},   {0, 3661, "1h 01m"}, {10, 5, "0s"},
      {0, std::nullopt, ""}, {0, 7, "7s"},        {0, 360000, "100h 00m"}};
  for (const auto& [start, end, want] : cases) EXPECT_EQ(duration_label(start, end), want);
}

TEST(ProvenanceFormats, CsvFieldsNeutraliseFormulasAndQuote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"=SUM(A1)", "'=SUM(A1)"},
      {"-5", "'-5"},
      {"@x", "'@x"},
      {"\tx", "'\tx"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"+1,2", "\"'+1,2\""},
      {"\rline", "\"'\rline\""},
      {"plain", "plain"},
      {"", ""},
      {"two\nlines", "\"two\nlines\""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(csv_field(in), want) << in;
}

TEST(ProvenanceFormats, TimesAndCosts) {
  EXPECT_EQ(iso8601(1767323045), "2026-01-02T03:04:05Z");
  EXPECT_EQ(iso8601(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso8601(-62135596800LL), "0001-01-01T00:00:00Z");
  EXPECT_EQ(iso8601(253402300799LL), "9999-12-31T23:59:59Z");
  EXPECT_EQ(iso8601(253402300800LL), "");
  EXPECT_EQ(iso8601(INT64_MIN), "");
  EXPECT_EQ(usd4(1234567), "1.2346");
  EXPECT_EQ(usd4(0), "0.0000");
  EXPECT_EQ(usd4(50), "0.0001");
  EXPECT_EQ(usd4(-1234567), "-1.2346");
  EXPECT_EQ(usd4(INT64_MIN), "-9223372036854.7758");
}

TEST(ProvenanceExportPath, ChecksInOrder) {
  testing::TempDir d;
  fs::create_directories(d.path() / "sub");
  const std::string dir = d.path().string();
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/tmp/x.json", "JSON", "unknown export format 'JSON'"},
      {"out.csv", "csv", "export path must be absolute"},
      {"/tmp/out.txt", "csv", "a csv export must be written to a .csv file"},
      {"/tmp/out.JSON", "json", "a json export must be written to a .json file"},
      {"/tmp/.json", "json", "a json export must be written to a .json file"},
      {"/no/such/folder/x.json", "json", "the folder to export into does not exist"},
      {dir + "/sub/../x.json", "json", "export path must not contain '..'"},
      {dir + "/sub.json", "json", ""},  // a folder named like the export
  };
  fs::create_directories(d.path() / "sub.json");
  for (const auto& [dest, format, want] : cases) {
    auto r = validate_export_path(dest, format);
    ASSERT_FALSE(r) << dest;
    if (!want.empty()) {
      EXPECT_EQ(r.error().message, want) << dest;
    }
  }
  // A link at the destination is not followed.
  fs::create_symlink(d.path() / "elsewhere.json", d.path() / "link.json");
  EXPECT_FALSE(validate_export_path(dir + "/link.json", "json"));
  auto ok = validate_export_path(dir + "/out.csv", "csv");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->extension, "csv");
}

struct ProvenanceStore : ::testing::Test {
  TestApp t;
  const core::db::Pool& pool() { return *t.app.state->db; }
};

TEST_F(ProvenanceStore, ReportWindowLimitAndTotals) {
  insert(pool(), "a", 100, 200, 1, 10);
  insert(pool(), "b", 150, std::nullopt, 2, 20);  // running
  insert(pool(), "c", 50, 100, 3, 30);            // ended exactly at `from`
  insert(pool(), "d", 300, 400, 4, 40);           // started exactly at `to`
  insert(pool(), "e", 10, 99, 5, 50);             // ended before `from`

  auto r = report(pool(), 100, 300, 2);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ((*r)["sessions"].size(), 2u);
  EXPECT_EQ((*r)["sessions"][0]["id"], "b");
  EXPECT_EQ((*r)["sessions"][1]["id"], "a");
  EXPECT_TRUE((*r)["truncated"].get<bool>());
  EXPECT_EQ((*r)["totals"].dump(),
            R"({"sessions":3,"prompts":6,"tokens":300,"cost_usd_micros":60})");
  const auto& s = (*r)["sessions"][0];
  EXPECT_EQ(s.size(), 27u);
  EXPECT_TRUE(s["ended_at"].is_null());
  EXPECT_TRUE(s["worktree"].is_boolean());
  EXPECT_EQ(s.begin().key(), "id");
  EXPECT_EQ((--s.end()).key(), "status_history");

  for (const auto& [limit, want] : std::vector<std::pair<std::optional<int64_t>, std::size_t>>{
           {0, 1}, {-4, 1}, {70000, 3}, {std::nullopt, 3}}) {
    auto all = report(pool(), 100, 300, limit);
    EXPECT_EQ((*all)["sessions"].size(), want);
  }
}

TEST_F(ProvenanceStore, ExportsJsonAndCsv) {
  insert(pool(), "s1", 1767323045, 1767326706, 3, 1234567, "=cmd|' /C calc'!A0");
  insert(pool(), "s2", 1767323000, std::nullopt, 0, 0);
  add_history(pool(), "s1", 1767323050, "working");
  add_history(pool(), "s1", 1767323050, "idle");
  const fs::path dir = t.data.path();

  auto json = t.run(
      "provenance_export",
      {{"from", 0}, {"to", 1767400000}, {"format", "json"}, {"dest", (dir / "p.json").string()}});
  ASSERT_TRUE(json->ok) << json->body;
  const std::string text = read_file(dir / "p.json");
  Json answer = Json::parse(json->body);
  EXPECT_EQ(answer["sessions"], 2);
  EXPECT_EQ(answer["bytes"], text.size());
  EXPECT_EQ(text.back(), '\n');
  Json doc = Json::parse(text);
  EXPECT_EQ(doc["format"], "zindo.provenance");
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["range"]["from"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(doc["privacy"].get<std::string>().size(), 163u);
  EXPECT_EQ(doc["cost_basis"].get<std::string>().size(), 164u);
  const Json& s1 = doc["sessions"][0];
  EXPECT_EQ(s1["id"], "s1");
  EXPECT_EQ(s1["duration"], "1h 01m");
  EXPECT_EQ(s1["isolation"], "worktree");
  EXPECT_EQ(s1["tokens_total"], 100);
  EXPECT_EQ(s1["started_at_utc"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(s1["status_history"].size(), 2u);
  EXPECT_EQ(s1["status_history"][0]["status"], "working") << "same second: insertion order";
  EXPECT_EQ(s1.size(), 33u);
  EXPECT_NE(text.find("\"estimated_cost_usd\": 1.234567"), std::string::npos);
  EXPECT_TRUE(doc["sessions"][1]["ended_at_utc"].is_null());

  auto csv = t.run(
      "provenance_export",
      {{"from", 0}, {"to", 1767400000}, {"format", "csv"}, {"dest", (dir / "p.csv").string()}});
  ASSERT_TRUE(csv->ok) << csv->body;
  const std::string table = read_file(dir / "p.csv");
  const std::string header =
      "Session,Agent,Person,Person ID,Workspace,Repository,Branch,Working directory,Own "
      "worktree,Container isolated,Agent tool,Started (UTC),Ended (UTC),Duration,Outcome,"
      "Prompts,Status changes,Last status,Input tokens,Output tokens,Cache read tokens,Cache "
      "write tokens,Total tokens,Estimated cost (USD)\n";
  ASSERT_TRUE(table.starts_with(header));
  EXPECT_EQ(table.substr(header.size()),
            "s1,'=cmd|' /C calc'!A0,,,,,,,yes,no,claude,2026-01-02T03:04:05Z,"
            "2026-01-02T04:05:06Z,1h 01m,closed,3,2,idle,10,20,30,40,100,1.2346\n"
            "s2,Claude,,,,,,,yes,no,claude,2026-01-02T03:03:20Z,,,running,0,0,idle,10,20,30,40,100,"
            "0.0000\n");

  struct stat st;
  ASSERT_EQ(::stat((dir / "p.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "owner-only";
}

TEST_F(ProvenanceStore, EmptyWindowExports) {
  const fs::path dir = t.data.path();
  ASSERT_TRUE(export_to(pool(), 0, 10, "csv", (dir / "e.csv").string()));
  const std::string table = read_file(dir / "e.csv");
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 1) << "the header alone";
  ASSERT_TRUE(export_to(pool(), 0, 10, "json", (dir / "e.json").string()));
  Json doc = Json::parse(read_file(dir / "e.json"));
  EXPECT_EQ(doc["sessions"], Json::array());
  EXPECT_EQ(doc["totals"].dump(),
            R"({"estimated_cost_usd":0.0,"prompts":0,"sessions":0,"tokens":0})");
}

TEST_F(ProvenanceStore, ExportErrorsWriteNothing) {
  const fs::path dir = t.data.path();
  auto bad = t.run("provenance_export",
                   {{"from", 0}, {"to", 1}, {"format", "xml"}, {"dest", (dir / "x.xml").string()}});
  EXPECT_EQ(bad->body, "unknown export format 'xml'");
  // A destination that cannot be written is told with the path given.
  fs::create_directories(dir / "ro");
  ::chmod((dir / "ro").c_str(), 0500);
  if (::geteuid() != 0) {
    auto denied = export_to(pool(), 0, 1, "json", (dir / "ro" / "x.json").string());
    ASSERT_FALSE(denied);
    EXPECT_TRUE(denied.error().message.starts_with("could not write " +
                                                   (dir / "ro" / "x.json").string() + ": "));
  }
  ::chmod((dir / "ro").c_str(), 0700);
  // A file that exists is replaced.
  write_file(dir / "old.json", std::string(100000, 'x'));
  ASSERT_TRUE(export_to(pool(), 0, 1, "json", (dir / "old.json").string()));
  EXPECT_LT(fs::file_size(dir / "old.json"), 100000u);
}

}  // namespace
}  // namespace zindo::desktop::provenance
