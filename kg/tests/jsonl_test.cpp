/*
 * Checks the JSONL export and import of a graph, and the line reader the import rests on. Export
 * tests seed rows by SQL, write into a string in memory and compare the resulting lines; import
 * tests feed text through a file and check the counts, the log and the database. The exact texts
 * matter, since they fix the key order, time format and escapes of the exchange format. The reader
 * test runs on a socket pair and needs no database.
 */
#include "kg/jsonl.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "kg/schema.hpp"
#include "kg/tests/kg_test_util.hpp"

namespace zindo::kg {
namespace {

using testing::import_text;
using testing::LogCapture;
using testing::pg_value;
using zindo::testing::pg_exec;

// Keeps the export in memory and counts flushes, so a test can check both the bytes and that the
// export flushes its sink.
class StringSink : public ByteSink {
 public:
  core::Result<void> write(std::string_view b) override {
    text += b;
    return {};
  }
  core::Result<void> flush() override {
    ++flushes;
    return {};
  }
  std::string text;
  int flushes = 0;
};

// A final line feed does not produce an extra empty line, so the size is the number of records
// written, the meta line included.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Migrates before connecting, so the returned graph has its tables and tests may insert by plain
// SQL at once.
KnowledgeGraph open_graph(const std::string& url) {
  auto m = migrate_schema(url);
  EXPECT_TRUE(m) << m.error().message;
  auto kg = KnowledgeGraph::connect(url);
  EXPECT_TRUE(kg) << kg.error().message;
  return *kg;
}

TEST(LineReader, LinesCutAcrossReadsComeWhole) {
  // A packet socket hands the reader exactly one write per read, so every cut is seen:
  // inside a line, inside a character, between a carriage return and its line feed.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  // The five packets wait in the socket buffer until the reader starts. The third ends after two
  // of the three bytes of the euro sign, and the last has no line feed.
  for (std::string_view piece : {"{\"a\":", "1}\r", "\n{\"b\":\"\xe2\x82", "\xac\"}\n\n", "last"})
    ASSERT_EQ(::write(fds[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
  ::close(fds[1]);
  LineReader reader(fds[0]);
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.next();
    ASSERT_TRUE(line) << line.error().message;
    // An empty optional means the end of the stream, while a blank line comes as an empty string;
    // the expected list below holds one such blank line.
    if (!*line) break;
    lines.push_back(**line);
  }
  ::close(fds[0]);
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":\"\xe2\x82\xac\"}", "", "last"}));
}

TEST(Jsonl, EmptyGraphExportsOnlyTheMetaLine) {
  ZINDO_REQUIRE_PG(url);
  auto kg = open_graph(url);
  StringSink sink;
  auto counts = export_jsonl(kg, sink);
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(counts->nodes + counts->snapshots + counts->edges, 0u);
  auto lines = lines_of(sink.text);
  ASSERT_EQ(lines.size(), 1u);
  auto meta = core::Json::parse(lines[0]);
  EXPECT_EQ(meta["format"], "zindo-kg-jsonl");
  EXPECT_EQ(meta["version"], 1);
  EXPECT_EQ(meta["type"], "meta");
  // The meta line writes its offset as +00:00, whereas the times in node and snapshot lines end in
  // Z.
  EXPECT_TRUE(meta["exported_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(sink.flushes, 1);
}

TEST(Jsonl, LinesCarryEveryKeyInOrderWithExactTimesAndEscapes) {
  ZINDO_REQUIRE_PG(url);
  auto kg = open_graph(url);
  ASSERT_EQ(pg_exec(url,
                    "INSERT INTO kg_node (id, kind, label, created_at, updated_at) VALUES "
                    "('00000000-0000-4000-8000-000000000001', 'Note', "
                    "E'say \"hi\"\\nthen caf\u00e9\\u0001', "
                    "'2024-05-01 10:00:00.123456+00', '2024-05-01 10:00:00+00')"),
            "");
  ASSERT_EQ(pg_exec(url,
                    "INSERT INTO kg_node_snapshot (id, node_id, compaction_level, label, "
                    "created_at) VALUES ('00000000-0000-4000-8000-0000000000a1', "
                    "'00000000-0000-4000-8000-000000000001', 0, 'old', "
                    "'2024-05-02 00:00:00.5+00')"),
            "");
  StringSink sink;
  ASSERT_TRUE(export_jsonl(kg, sink));
  auto lines = lines_of(sink.text);
  ASSERT_EQ(lines.size(), 3u);
  // Keys are in alphabetical order, with `type` among them, and unset columns appear as null.
  // Fractions are written with six digits, with three (.5 becomes .500), or left out for whole
  // seconds. The accented letter stays as UTF-8, while the control character is escaped.
  EXPECT_EQ(lines[1], R"({"anchor_key":null,"archived_at":null,"body":null,"compacted_at":null,)"
                      R"("compaction_level":0,"created_at":"2024-05-01T10:00:00.123456Z",)"
                      R"("created_by_agent":null,"id":"00000000-0000-4000-8000-000000000001",)"
                      R"("kind":"Note","label":"say \"hi\"\nthen café\u0001","org_id":null,)"
                      R"("original_bytes":null,"outcome":null,"shipped_in":null,"team_id":null,)"
                      R"("type":"node","updated_at":"2024-05-01T10:00:00Z","workspace_id":null})");
  EXPECT_EQ(lines[2],
            R"({"body":null,"compaction_level":0,"created_at":"2024-05-02T00:00:00.500Z",)"
            R"("id":"00000000-0000-4000-8000-0000000000a1","label":"old",)"
            R"("node_id":"00000000-0000-4000-8000-000000000001","type":"snapshot"})");
  // What the writer writes, nlohmann reads back as the same object.
  EXPECT_EQ(core::Json::parse(lines[1]).dump() + "", lines[1]);
}

TEST(Jsonl, PagesThroughMoreThanOnePageInIdOrder) {
  ZINDO_REQUIRE_PG(url);
  auto kg = open_graph(url);
  ASSERT_EQ(pg_exec(url,
                    "INSERT INTO kg_node (kind, label) SELECT 'Note', 'n' || g FROM "
                    "generate_series(1, 1001) g"),
            "");
  StringSink sink;
  auto counts = export_jsonl(kg, sink);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->nodes, 1001u);
  auto lines = lines_of(sink.text);
  ASSERT_EQ(lines.size(), 1002u);
  // Starts below any id. The strict comparison then catches a row repeated at a page boundary as
  // well as a wrong order, and the line count above catches a lost one. Lowercase UUID text sorts
  // like the UUID itself.
  std::string previous;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string id = core::Json::parse(lines[i])["id"];
    EXPECT_LT(previous, id);
    previous = id;
  }
}

TEST(Jsonl, ImportCountsAndSkipsBadLines) {
  ZINDO_REQUIRE_PG(url);
  auto kg = open_graph(url);
  const std::string node =
      R"({"type":"node","id":"00000000-0000-4000-8000-000000000001","kind":"Note",)"
      R"("label":"L","created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:00Z",)"
      R"("compaction_level":0})";
  // Its target is the node on the very last line of the text, so the edge can be stored only if it
  // is held back until everything has been read.
  const std::string edge_first =
      R"({"type":"edge","id":"00000000-0000-4000-8000-0000000000e1",)"
      R"("from_node_id":"00000000-0000-4000-8000-000000000001",)"
      R"("to_node_id":"00000000-0000-4000-8000-000000000002","edge_type":"RELATES_TO",)"
      R"("created_at":"2024-05-01T10:00:00Z"})";
  // Only the last group of the id contains these twelve digits in a row, so the replacement
  // changes the id and nothing else.
  std::string second = node;
  second.replace(second.find("000000000001"), 12, "000000000002");
  const std::string orphan_snapshot =
      R"({"type":"snapshot","id":"00000000-0000-4000-8000-0000000000a1",)"
      R"("node_id":"00000000-0000-4000-8000-0000000000ff","compaction_level":0,"label":"x",)"
      R"("created_at":"2024-05-01T10:00:00Z"})";
  const std::string nul_label =
      R"({"type":"node","id":"00000000-0000-4000-8000-000000000004","kind":"Note",)"
      R"("label":"imp\u0000orted","created_at":"2024-05-01T10:00:00Z",)"
      R"("updated_at":"2024-05-01T10:00:00Z","compaction_level":0})";
  const std::string no_label =
      R"({"type":"node","id":"00000000-0000-4000-8000-000000000003","kind":"Note",)"
      R"("created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:00Z",)"
      R"("compaction_level":0})";
  // A foreign format and version in the meta line neither stop the import nor count as skipped,
  // and the same goes for blank lines and lines of spaces. CRLF and LF endings are mixed, and the
  // last record has no line ending.
  std::string text = R"({"type":"meta","format":"other","version":7})"
                     "\r\n" +
                     edge_first + "\r\n\r\n   \n" + node + "\n{}\n" + R"({"type":"NODE"})" +
                     "\nnot json\n" + orphan_snapshot + "\n" + no_label + "\n" + nul_label + "\n" +
                     second;
  LogCapture logs;
  auto stats = import_text(kg, text);
  ASSERT_TRUE(stats) << stats.error().message;
  EXPECT_EQ(stats->nodes, 2u);
  EXPECT_EQ(stats->edges, 1u) << "an edge before its nodes waits for the end of the file";
  EXPECT_EQ(stats->snapshots, 0u);
  EXPECT_EQ(stats->already_present, 0u);
  // {}, NODE, not json, the orphan snapshot, no label, a label holding a NUL
  EXPECT_EQ(stats->skipped, 6u);
  // These counts are taken before the second import, which reads the same bad lines while the
  // capture is still running.
  EXPECT_EQ(logs.count_containing("skipped a node on import: missing field `label`"), 1);
  EXPECT_EQ(
      logs.count_containing(R"(skipped a node on import: invalid value: string "imp\0orted")"), 1);
  EXPECT_EQ(logs.count_containing("skipped a snapshot on import: "), 1);

  // Importing the same text again adds nothing: the two nodes and the edge are recognised as
  // present.
  auto again = import_text(kg, text);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->nodes + again->edges + again->snapshots, 0u);
  EXPECT_EQ(again->already_present, 3u);
}

TEST(Jsonl, BytesThatAreNotUtf8StopTheImportWithoutPendingRecords) {
  ZINDO_REQUIRE_PG(url);
  auto kg = open_graph(url);
  std::string node =
      R"({"type":"node","id":"00000000-0000-4000-8000-000000000001","kind":"Note",)"
      R"("label":"L","created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:00Z",)"
      R"("compaction_level":0})";
  // Unlike a line that is merely not JSON, invalid UTF-8 fails the whole import. The node read
  // before it stays in the database, so a failed import can leave part of its input behind.
  auto r = import_text(kg, node + "\n\xff\xfe\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "stream did not contain valid UTF-8");
  EXPECT_EQ(pg_value(url, "SELECT count(*) FROM kg_node"), "1");
}

}  // namespace
}  // namespace zindo::kg
