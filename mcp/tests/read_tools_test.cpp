/*
 * Checks the replies of the graph's read and upkeep tools word for word, since an agent sees
 * nothing but that text and its count. Most tests put nodes and edges straight into the fixture's
 * database, send one tool call through tools_call in the same process, and compare the reply.
 * Steps within a test build on each other: a node compacted early on is later restored and then
 * forgotten. The last test sends its calls to the real server program over standard input and then
 * reads the event table to see what was recorded.
 */
#include "mcp/read_tools.hpp"

#include <gtest/gtest.h>

#include "kg/tests/graph_fixture.hpp"
#include "mcp/tests/cli_util.hpp"

namespace zindo::mcp {
namespace {

using core::Json;
using kg::testing::GraphTest;

class ReadTools : public GraphTest {
 protected:
  // A failed call is recorded as a test failure and yields an empty reply, so the test carries on
  // to its other checks. The streamed r.error() is evaluated only when the expectation fails, so
  // it is never read from a successful result.
  ToolReply call(std::string_view name, const Json& args) {
    auto r = tools_call(*kg, name, args);
    EXPECT_TRUE(r) << name << ": " << r.error().message;
    return r ? *r : ToolReply{};
  }
  std::string fails(std::string_view name, const Json& args) {
    auto r = tools_call(*kg, name, args);
    EXPECT_FALSE(r) << name;
    return r ? "" : r.error().message;
  }
  // Writes through the write tool and returns the node id.
  std::string decide(const Json& args) {
    // The id starts three characters after the match, past "id=", and is 36 characters long, the
    // length of a UUID in text form.
    auto text = call("kg.write_decision", args).text;
    auto at = text.find("id=");
    return text.substr(at + 3, 36);
  }
};

TEST_F(ReadTools, QueryOnAnEmptyGraphThenAfterWrites) {
  auto empty = call("kg.query", {{"query", "bounded queues"}});
  EXPECT_EQ(empty.text, "No matching nodes found.");
  EXPECT_EQ(empty.count, 0);

  auto old = decide({{"label", "Unbounded queues"}, {"body", "Grow as needed."}});
  // The older decision must exist already: "Unbounded" is only part of its label, and the reply
  // below shows it resolved to "Unbounded queues".
  auto id = decide({{"label", "Bounded queues"},
                    {"body", "Producers block when full."},
                    {"agent_id", "reviewer-2"},
                    {"files", {"src/queue.rs"}},
                    {"supersedes", "Unbounded"}});
  auto hit = call("kg.query", {{"query", "producers block"}});
  EXPECT_EQ(hit.count, 1);
  // The links come in the database's order.
  auto head =
      "[Decision] Bounded queues — Producers block when full. (" + id + ")\n    ↳ by reviewer-2 · ";
  EXPECT_TRUE(hit.text == head + "about src/queue.rs · supersedes \"Unbounded queues\"" ||
              hit.text == head + "supersedes \"Unbounded queues\" · about src/queue.rs")
      << hit.text;
  // The superseded decision only when asked for, with its inward detail.
  EXPECT_EQ(call("kg.query", {{"query", "grow"}}).text, "No matching nodes found.");
  EXPECT_EQ(call("kg.query", {{"query", "grow"}, {"include_superseded", true}}).text,
            "[Decision] Unbounded queues — Grow as needed. (" + old +
                ")\n    ↳ SUPERSEDED by \"Bounded queues\"");
  // A limit without a query is an error, not an empty result.
  EXPECT_EQ(fails("kg.query", {{"limit", 3}}).empty(), false);
}

TEST_F(ReadTools, QueryLinesShowKindLabelsAndAtMostSevenDetails) {
  // The three backdated nodes are one, two and three minutes old, which fixes their order under
  // newest-first listing and puts them all behind nodes written now.
  auto partial = node("Attempt", "partial try", std::nullopt, std::nullopt,
                      "outcome = 'partial', updated_at = now() - interval '1 minute'");
  auto blank = node("Attempt", "blank outcome", "b", std::nullopt,
                    "outcome = '', updated_at = now() - interval '2 minutes'");
  auto busy = node("Note", "busy note", "x", std::nullopt,
                   "created_by_agent = 'a1', shipped_in = 'v3', "
                   "updated_at = now() - interval '3 minutes'");
  // Nine links are more than one reply line shows, so this node exercises the cap on details.
  for (int i = 0; i < 9; ++i) edge(busy, node("Note", "other " + std::to_string(i)), "RELATES_TO");
  auto r = call("kg.query", {{"query", "  "}, {"limit", 3}});
  auto lines = r.text;
  EXPECT_EQ(r.count, 3);
  EXPECT_TRUE(lines.starts_with("[Note] other 8 — ")) << lines;  // newest first
  // Only the three oldest are past the nine "other" nodes; ask for them by kind.
  auto attempts = call("kg.query", {{"query", "  "}, {"kind", "Attempt"}}).text;
  // A null body still prints its dash, leaving two spaces before the id, and an empty outcome adds
  // no "·" part to the kind.
  EXPECT_EQ(attempts, "[Attempt·partial] partial try —  (" + partial +
                          ")\n[Attempt] blank outcome — b (" + blank + ")");
  auto note = call("kg.query", {{"query", "busy"}}).text;
  auto details = note.substr(note.find("↳ "));
  EXPECT_TRUE(details.starts_with("↳ by a1 · shipped: v3 · relates to \"other ")) << details;
  size_t relates = 0;
  // Stepping one past each match keeps find from returning the same one again.
  for (size_t at = 0; (at = details.find("relates to", at)) != std::string::npos; ++at) ++relates;
  // Of the seven details, the agent and the shipped version take two, so five of the nine links
  // remain.
  EXPECT_EQ(relates, 5u);
}

TEST_F(ReadTools, AboutFileRepliesPerFile) {
  // Asked while the graph holds no file at all; the reply quotes the path as it was given, blanks
  // included.
  auto nothing = call("kg.about_file", {{"file_path", " ./ "}});
  EXPECT_EQ(nothing.text, "Nothing recorded about \" ./ \" yet.");
  EXPECT_EQ(nothing.count, 0);

  auto lonely = node("File", "docs/readme.md");
  // A link to the repository does not count as something recorded about the file, so the reply
  // below still says nothing is.
  edge(lonely, node("Repo", "zindo"), "IN_REPO");
  auto lib = node("File", "src/lib.rs");
  edge(node("Attempt", "mmap reader", "too slow", std::nullopt, "outcome = 'failure'"), lib,
       "ABOUT");
  edge(node("Note", "bodiless"), lib, "ABOUT");
  // This link runs from the file to the note, the reverse of the two above, and so must not appear
  // in the listing.
  edge(lib, node("Note", "outward"), "ABOUT");
  EXPECT_EQ(call("kg.about_file", {{"file_path", "readme.md"}}).text,
            "docs/readme.md:\n  - known in the graph, but nothing recorded about it yet");
  auto r = call("kg.about_file", {{"file_path", "./src/lib.rs"}});
  // The count is of files, not of entries: two entries are listed under one file.
  EXPECT_EQ(r.count, 1);
  // Neighbours come in the database's order; trailing blanks of the reply are trimmed.
  std::string a =
      "src/lib.rs:\n  - [Attempt·failure] mmap reader — too slow\n  - [Note] bodiless —";
  std::string b =
      "src/lib.rs:\n  - [Note] bodiless — \n  - [Attempt·failure] mmap reader — too slow";
  EXPECT_TRUE(r.text == a || r.text == b) << r.text;
}

TEST_F(ReadTools, RelatedListsKindLabelAndId) {
  auto a = node("Decision", "A"),
       b = node("Attempt", "B", std::nullopt, std::nullopt, "outcome = 'failure'");
  edge(a, b, "RELATES_TO");
  auto r = call("kg.related", {{"node_id", a}});
  // The outcome is left out here, although kg.query and kg.about_file add it to the kind.
  EXPECT_EQ(r.text, "[Attempt] B (" + b + ")");
  EXPECT_EQ(r.count, 1);
  // The one link runs from a to b, and only outgoing links are followed, so b has no related
  // nodes.
  EXPECT_EQ(call("kg.related", {{"node_id", b}}).text, "No related nodes found.");
  EXPECT_FALSE(fails("kg.related", {{"node_id", "not-a-uuid"}}).empty());
}

TEST_F(ReadTools, ForgetCompactAndRestoreReplies) {
  node("Note", "Old long note", std::string(1000, 'o'), "w1",
       "updated_at = now() - interval '40 days'");
  // The fixed date lets the reply's "last edited" be compared exactly, while the note above has a
  // moving one and is checked only up to that point. The "global" scope makes this decision show
  // up for w1 and, further down, for w9 as well.
  node("Decision", "Older shorter", std::string(850, 'd'), "global",
       "updated_at = TIMESTAMPTZ '2024-03-05 10:00:00+00'");
  // The limit is passed as a string here, and the call still succeeds.
  auto due = call("kg.compact_candidates", {{"workspace_id", "w1"}, {"limit", "9"}});
  EXPECT_EQ(due.count, 2);
  EXPECT_TRUE(due.text.starts_with(
      "2 candidates for compaction. Summarize each and send it back with kg.compact (ref, "
      "summary); the original is kept.\n\n─── Note · Old long note · 1000 bytes · last edited "))
      << due.text;
  EXPECT_TRUE(
      due.text.ends_with("\n─── Decision · Older shorter · 850 bytes · last edited "
                         "2024-03-05\n" +
                         std::string(850, 'd') + "\n"))
      << due.text;
  // A negative limit neither fails nor empties the list.
  auto one = call("kg.compact_candidates", {{"limit", -5}});
  EXPECT_TRUE(one.text.starts_with("1 candidate for compaction.")) << one.text;

  // A summary may be at most three quarters of the original: for 1000 bytes that is 750, so 751 is
  // refused here and 750 is accepted next.
  EXPECT_EQ(fails("kg.compact", {{"ref", "Old long"}, {"summary", std::string(751, 's')}}),
            "summary saves too little to be worth a level of remove: 751 bytes against 1000 — "
            "needs to be 750 or under. Summarize harder, or leave it alone.");
  auto done = call("kg.compact", {{"reference", "Old long"}, {"summary", std::string(750, 's')}});
  EXPECT_EQ(done.text,
            "Compacted \"Old long note\": 1000 → 750 bytes (25% smaller). The original is kept — "
            "kg.restore puts it back.");
  EXPECT_EQ(done.count, 1);
  // A reference that matches nothing gets an ordinary reply with advice, whereas an unusable
  // summary, such as the blank one below, is an error.
  EXPECT_EQ(call("kg.compact", {{"ref", "no such"}, {"summary", "x"}}).text,
            "No live node matched \"no such\" — nothing compacted. Try kg.query to find the exact "
            "label.");
  EXPECT_EQ(fails("kg.compact", {{"ref", "Old long"}, {"summary", "   "}}),
            "refusing to compact to an empty body");

  // When both spellings are given, "ref" wins; "reference" alone works too, as the next call
  // shows. That call finds nothing because the single compaction has just been undone.
  auto back = call("kg.restore", {{"ref", "Old long"}, {"reference", "ignored"}});
  EXPECT_EQ(back.text, "Restored \"Old long note\" — the text a compaction replaced is back.");
  EXPECT_EQ(call("kg.restore", {{"reference", "Old long"}}).text,
            "Nothing to restore for \"Old long\" — it has no compaction left to undo.");
  auto none = call("kg.restore", Json::object());
  EXPECT_EQ(none.text, "Nothing to restore for \"\" — it has no compaction left to undo.");
  EXPECT_EQ(none.count, 0);
  // A "ref" that is not a string reads as empty, and its presence still keeps "reference" from
  // being used.
  EXPECT_EQ(call("kg.restore", {{"ref", 7}, {"reference", "Old long"}}).text,
            "Nothing to restore for \"\" — it has no compaction left to undo.");

  auto gone = call("kg.forget", {{"ref", "Old long"}, {"reason", "obsolete"}});
  EXPECT_EQ(gone.text, "Forgotten: \"Old long note\" — it will no longer surface.");
  EXPECT_EQ(gone.count, 1);
  auto again = call("kg.forget", {{"reference", "Old long"}});
  EXPECT_EQ(again.text,
            "No live node matched \"Old long\" — nothing forgotten. Try kg.query to "
            "find the exact label.");
  EXPECT_EQ(again.count, 0);
  // The decision was never compacted or forgotten, so it is still due at its full 850 bytes.
  EXPECT_EQ(call("kg.compact_candidates", {{"workspace_id", "w9"}}).text,
            "1 candidate for compaction. Summarize each and send it back with kg.compact (ref, "
            "summary); the original is kept.\n\n─── Decision · Older shorter · 850 bytes · last "
            "edited 2024-03-05\n" +
                std::string(850, 'd') + "\n");
  sql("UPDATE kg_node SET archived_at = now()");
  EXPECT_EQ(call("kg.compact_candidates", Json::object()).text,
            "Nothing is due for compaction — no live knowledge is both old enough and long enough "
            "to be worth summarizing.");
}

TEST_F(ReadTools, DatabaseFailuresAreOneMessage) {
  kg::pg::PoolOptions o;
  o.acquire_timeout = std::chrono::milliseconds(200);
  // Opening the pool has to succeed with no database behind it, since its result is dereferenced
  // at once; the failure appears only when a tool needs a connection.
  auto down = kg::KnowledgeGraph(*kg::pg::Pool::open("postgres://u:p@127.0.0.1:1/db", o, false));
  for (const char* tool : {"kg.query", "kg.forget", "kg.compact_candidates"}) {
    // One set of arguments serves all three tools, so that a missing query or ref is not what
    // makes them fail.
    auto r = tools_call(down, tool, {{"query", "x"}, {"ref", "x"}});
    ASSERT_FALSE(r) << tool;
    EXPECT_FALSE(r.error().message.empty());
  }
  EXPECT_EQ(tools_call(*kg, "kg.delete", Json::object()).error().message,
            "unknown tool: kg.delete");
}

TEST_F(ReadTools, TheServerAnswersReadToolsOverStandardInput) {
  node("Decision", "Bounded queues", "Producers block.", "w1");
  zindo::testing::TempDir home;
  // dump() without an indent keeps each request on one line, as the newline-separated input
  // requires.
  auto call_line = [](int id, const char* tool, const Json& args) {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", args}}}}
        .dump();
  };
  auto r = testing::run_mcp(
      {}, {{"ZINDO_KG_URL", url}, {"ZINDO_WORKSPACE_ID", "w1"}, {"HOME", home.path().string()}},
      call_line(1, "kg.query", {{"query", "producers"}}) + "\n" +
          call_line(2, "kg.restore", Json::object()) + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Json> replies;
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    replies.push_back(Json::parse(r.out.substr(at, nl - at)));
  // Stops the test here if a reply is missing, because the checks below index both.
  ASSERT_EQ(replies.size(), 2u) << r.out;
  EXPECT_TRUE(replies[0]["result"]["content"][0]["text"].get<std::string>().starts_with(
      "[Decision] Bounded queues — Producers block. ("))
      << replies[0].dump();
  EXPECT_EQ(replies[1]["result"]["content"][0]["text"],
            "Nothing to restore for \"\" — it has no compaction left to undo.");
  // The query counts as a read of one node and the restore as a write of none, so a call that
  // changed nothing is recorded too. The node inserted directly by the fixture leaves no event.
  EXPECT_EQ(value("SELECT string_agg(operation || ':' || kind || ':' || node_count, ',' ORDER BY "
                  "ts) FROM kg_event"),
            "query:read:1,restore:write:0");
}

}  // namespace
}  // namespace zindo::mcp
