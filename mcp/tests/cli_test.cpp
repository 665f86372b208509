/*
 * Runs the real program as a child process and checks its exit status, its output streams and the
 * files and tables it leaves. Tests that need a live database begin with ZINDO_REQUIRE_PG, which
 * provides the URL under the given name; the others give no URL, an invalid one, or one that
 * cannot be reached. The export tests first fill their database with seed, whose row counts
 * reappear in the expected messages, so the two must change together.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/tests/support/test_support.hpp"
#include "mcp/config.hpp"
#include "mcp/tests/cli_util.hpp"

namespace zindo::mcp {
namespace {

namespace fs = std::filesystem;
using testing::Env;
using testing::run_mcp;
using zindo::testing::pg_exec;
using zindo::testing::read_file;
using zindo::testing::TempDir;
using zindo::testing::write_file;

// Well formed, so it passes the URL check, but meant to fail on connecting. Its password part also
// lets the migrate test check that errors do not print it.
constexpr const char* kDown = "postgres://nobody:pw@127.0.0.1:1/none";
// The outer message and the lead-in to its cause; a test appends the cause it expects or compares
// only this beginning.
constexpr const char* kCredentials =
    "Error: Local graph credentials are unavailable. Start or upgrade the engine in zindo "
    "Settings \u2192 Graph, or set ZINDO_KG_URL for a team graph\n\nCaused by:\n    ";

// Keeps only the permission bits, without the file type. A file that does not exist gives 0,
// because `st` starts zeroed.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A home folder whose runtime-url holds `text` with `mode`.
fs::path runtime_url_file(const TempDir& home, const std::string& text, mode_t mode) {
  auto path = home.path() / ".zindo" / "graph" / "runtime-url";
  write_file(path, text);
  // Set explicitly after writing, so the umask of the test process has no influence on the mode
  // under test.
  chmod(path.c_str(), mode);
  return path;
}

TEST(Cli, WithoutAGraphUrlOnlyTheHooksSucceed) {
  Env none;  // neither HOME nor ZINDO_KG_URL
  auto server = run_mcp({}, none);
  EXPECT_EQ(server.status, 1);
  EXPECT_EQ(server.err, "Error: HOME is unavailable; set ZINDO_KG_URL explicitly\n");
  EXPECT_EQ(server.out, "");

  auto brief = run_mcp({"brief"}, none);
  EXPECT_EQ(brief.status, 0);
  // The exact size together with the first and last words pins the text without repeating it here;
  // any edit to the brief changes this number.
  EXPECT_EQ(brief.out.size(), 2177u);
  EXPECT_TRUE(brief.out.starts_with("The zindo-graph MCP tools are your shared"));
  EXPECT_TRUE(brief.out.ends_with("exactly where you left off.\n"));
  for (const char* hook : {"ground", "endturn"}) {
    auto r = run_mcp({hook}, none, R"({"prompt":"hello there, what changed?"})");
    EXPECT_EQ(r.status, 0) << hook;
    EXPECT_EQ(r.out + r.err, "") << hook;
  }
  // "BRIEF" is here to show that command words are case-sensitive: it is not taken for the hook
  // and fails for want of a URL like the rest.
  for (const char* word : {"import", "export", "migrate", "BRIEF"}) {
    auto r = run_mcp({word}, none);
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.err, "Error: HOME is unavailable; set ZINDO_KG_URL explicitly\n") << word;
  }
}

TEST(Cli, ImportWithoutPathPrintsTheUsage) {
  // The database is unreachable, so getting the usage text and status 2 shows that the missing
  // path is noticed before any connection matters.
  auto r = run_mcp({"import"}, {{"ZINDO_KG_URL", kDown}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "usage: zindo-mcp import <path.jsonl>\n");
}

TEST(Cli, RuntimeUrlMustBeAPrivateFile) {
  TempDir home;
  Env env{{"HOME", home.path().string()}};
  auto path = runtime_url_file(home, std::string(kDown) + "\n", 0644);
  auto open = run_mcp({"export"}, env);
  EXPECT_EQ(open.status, 1);
  EXPECT_EQ(open.err, std::string(kCredentials) + "secret must have owner-only permissions\n");

  // The link's target is private and holds a valid URL, so the link itself is the only thing left
  // to refuse.
  auto real = home.path() / "elsewhere";
  write_file(real, kDown);
  chmod(real.c_str(), 0600);
  fs::remove(path);
  fs::create_symlink(real, path);
  auto link = run_mcp({"export"}, env);
  EXPECT_EQ(link.status, 1);
  EXPECT_TRUE(link.err.starts_with(kCredentials)) << link.err;

  // A ZINDO_KG_URL that is not a PostgreSQL URL is refused without reading the file.
  auto bad = run_mcp({"export"}, {{"HOME", home.path().string()}, {"ZINDO_KG_URL", " mysql://x"}});
  // The runtime file is still the refused link at this point; reading it would have produced the
  // credentials message instead.
  EXPECT_EQ(bad.err, "Error: Graph connection must be a nonempty PostgreSQL URL\n");
}

TEST(Cli, GraphUrlComesFromTheVariableItsTwinOrTheRuntimeFile) {
  ZINDO_REQUIRE_PG(url);
  // Export needs the tables; on an empty schema each run below can then report zero rows.
  ASSERT_EQ(run_mcp({"migrate"}, {{"ZINDO_KG_URL", url}}).status, 0);
  TempDir home;
  runtime_url_file(home, "  " + url + "\n", 0600);
  std::string legacy = "  " + std::string(kLegacyLocalUrls[0]) + " ";
  // Three sources: the runtime file alone, the file beside a legacy local URL in the variable, and
  // the twin variable when the first is empty. The added spaces and line feeds must be trimmed in
  // each.
  for (const Env& env : {Env{{"HOME", home.path().string()}},
                         Env{{"HOME", home.path().string()}, {"ZINDO_KG_URL", legacy}},
                         Env{{"ZINDO_KG_URL", ""}, {"KESTOMAR_KG_URL", "\n" + url + " "}}}) {
    auto r = run_mcp({"export"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "exported 0 nodes, 0 snapshots, 0 edges\n");
  }
}

TEST(Cli, MigrateNeedsAnExplicitCheckedAdministrativeUrl) {
  ZINDO_REQUIRE_PG(url);
  TempDir home;
  // This file is private and valid, so the refusal comes from migrate not accepting an implicit
  // URL, not from a bad file.
  runtime_url_file(home, url, 0600);
  auto implicit = run_mcp({"migrate"}, {{"HOME", home.path().string()}});
  EXPECT_EQ(implicit.status, 1);
  EXPECT_EQ(implicit.err, "Error: migrate requires an explicit administrative ZINDO_KG_URL\n");

  // The second round runs against a schema that already exists and must succeed with the same
  // message.
  for (int i = 0; i < 2; ++i) {
    auto r = run_mcp({"migrate"}, {{"ZINDO_KG_URL", url}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Graph schema is ready\n");
  }
  // pg_exec gives an empty string on success, so this passes only if the table exists.
  EXPECT_EQ(pg_exec(url, "SELECT 1 FROM kg_meta"), "");

  // Checked like any graph URL before the SQL client sees it.
  for (const char* odd : {"host=127.0.0.1 dbname=x", "postgres://u@h/d\tb"}) {
    auto r = run_mcp({"migrate"}, {{"ZINDO_KG_URL", odd}});
    EXPECT_EQ(r.err, "Error: Graph connection must be a nonempty PostgreSQL URL\n") << odd;
  }

  auto down = run_mcp({"migrate"}, {{"ZINDO_KG_URL", kDown}});
  EXPECT_EQ(down.status, 1);
  EXPECT_TRUE(down.err.starts_with("Error: ")) << down.err;
  EXPECT_EQ(down.err.find(":pw@"), std::string::npos) << down.err;
}

TEST(Cli, AnUnknownWordStartsTheServerEvenWhenTheDatabaseIsDown) {
  // Standard input is empty, so the server meets end of input at once, which counts as success;
  // status 0 therefore does not depend on the database.
  auto r = run_mcp({"help"}, {{"ZINDO_KG_URL", kDown}}, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("zindo-mcp ready"), std::string::npos) << r.err;
}

// A graph with every kind of row the export carries.
void seed(const std::string& url) {
  // A failed ASSERT here leaves only this function, not the test that called it. The statements
  // run in order because later ones select rows inserted by earlier ones. Totals: 620 notes, a
  // person and a file make 622 nodes; 620 ABOUT links and one AUTHORED_BY make 621 edges; there is
  // one snapshot. The note bodies hold quotes, a line feed and a non-ASCII letter, and their times
  // have microseconds, so that lost escaping or precision would show in a round trip.
  ASSERT_EQ(run_mcp({"migrate"}, {{"ZINDO_KG_URL", url}}).status, 0);
  for (const char* sql : {
           "INSERT INTO kg_node (kind, label, body, workspace_id, created_at) SELECT 'Note', "
           "'note ' || g, 'body \"' || g || E'\"\\n\u00e9', 'w', "
           "'2024-01-01 00:00:00+00'::timestamptz + g * interval '1.000123 second' "
           "FROM generate_series(1, 620) g",
           "INSERT INTO kg_node (kind, label, anchor_key, org_id, team_id) VALUES "
           "('Person', 'Ann', 'p-1', 'o', 't'), ('File', 'src/a.rs', NULL, NULL, NULL)",
           "UPDATE kg_node SET archived_at = now(), compaction_level = 1, compacted_at = now(), "
           "original_bytes = 4000 WHERE label = 'note 1'",
           "INSERT INTO kg_node_snapshot (node_id, compaction_level, label, body) SELECT id, 0, "
           "label, 'long text' FROM kg_node WHERE label = 'note 1'",
           "INSERT INTO kg_edge (from_node_id, to_node_id, edge_type) SELECT n.id, f.id, "
           "'ABOUT' FROM kg_node n, kg_node f WHERE n.kind = 'Note' AND f.kind = 'File'",
           "INSERT INTO kg_edge (from_node_id, to_node_id, edge_type) SELECT n.id, p.id, "
           "'AUTHORED_BY' FROM kg_node n, kg_node p WHERE n.label = 'note 2' AND p.kind = "
           "'Person'",
       })
    ASSERT_EQ(pg_exec(url, sql), "") << sql;
}

// Drops the first line, which holds the export time. Text without a line feed comes back whole,
// since npos + 1 wraps to 0.
std::string without_meta(const std::string& text) {
  return text.substr(text.find('\n') + 1);
}

TEST(Cli, ExportImportRoundTrip) {
  ZINDO_REQUIRE_PG(source);
  const std::string target = zindo::testing::fresh_database(*zindo_admin_url_);
  seed(source);
  TempDir dir;
  auto file = (dir.path() / "graph.jsonl").string();

  auto out = run_mcp({"export", file}, {{"ZINDO_KG_URL", source}});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err, "wrote " + file + "\nexported 622 nodes, 1 snapshots, 621 edges\n");
  EXPECT_EQ(mode_of(file), 0600u);
  // The partial file must be gone after a successful export; a failed one leaves it behind.
  EXPECT_FALSE(fs::exists(file + ".partial"));
  std::string first = read_file(file);
  EXPECT_EQ(first.find("embedding"), std::string::npos);

  auto in = run_mcp({"import", file}, {{"ZINDO_KG_URL", target}});
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(in.err, "imported 622 nodes, 1 snapshots, 621 edges (0 already present, 0 skipped)\n");

  auto again = run_mcp({"export"}, {{"ZINDO_KG_URL", target}});
  ASSERT_EQ(again.status, 0) << again.err;
  // One export went to a file and the other to standard output from the second database, so
  // equality covers both outputs as well as the import between them.
  EXPECT_EQ(without_meta(again.out), without_meta(first));
  EXPECT_NE(again.out, first) << "the meta lines carry their own export times";

  auto twice = run_mcp({"import", file}, {{"ZINDO_KG_URL", target}});
  // Every row is recognised as present: 622 + 1 + 621 = 1244.
  EXPECT_EQ(twice.err,
            "imported 0 nodes, 0 snapshots, 0 edges (1244 already present, 0 skipped)\n");
}

TEST(Cli, FailedExportKeepsThePreviousFileAndLeavesAPrivatePartial) {
  ZINDO_REQUIRE_PG(url);
  seed(url);
  TempDir dir;
  auto file = (dir.path() / "graph.jsonl").string();
  // Creates the good file that the failing export below must leave untouched.
  ASSERT_EQ(run_mcp({"export", file}, {{"ZINDO_KG_URL", url}}).status, 0);
  std::string before = read_file(file);
  // A row the export cannot write as a graph time ends it half-way.
  ASSERT_EQ(pg_exec(url,
                    "INSERT INTO kg_node (id, kind, label, created_at) VALUES "
                    "('ffffffff-0000-4000-8000-000000000000', 'Note', 'x', 'infinity')"),
            "");
  auto r = run_mcp({"export", file}, {{"ZINDO_KG_URL", url}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_EQ(read_file(file), before);
  ASSERT_TRUE(fs::exists(file + ".partial"));
  EXPECT_EQ(mode_of(file + ".partial"), 0600u);
}

TEST(Cli, ImportOfAMissingFileFailsAfterTheSchemaIsReady) {
  ZINDO_REQUIRE_PG(url);
  auto r = run_mcp({"import", "/nonexistent/graph.jsonl"}, {{"ZINDO_KG_URL", url}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
  // The test runs no migrate itself, so the table can be there only if import prepared the schema
  // before failing on the file.
  EXPECT_EQ(pg_exec(url, "SELECT 1 FROM kg_meta"), "");
}

}  // namespace
}  // namespace zindo::mcp
