// zindo-mcp through PgBouncer in transaction pooling mode, in front of the test cluster:
// migrate, tool writes and reads, both hooks, export, and two imports at once that share one
// server connection (a named statement of one would clash with the other's).
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/json.hpp"
#include "kg/tests/kg_test_util.hpp"
#include "mcp/tests/cli_util.hpp"
#include "mcp/tests/pgbouncer_util.hpp"
#include "mcp/tests/server_util.hpp"

namespace zindo::mcp {
namespace {

using kg::testing::database_name;
using kg::testing::pg_value;
using testing::Env;
using testing::PgBouncer;
using testing::run_mcp;
using testing::Server;
using testing::Vars;

// Sends one tool call and returns the text of the first content item in its reply. A reply without
// a result, or one whose result has an isError key, comes back with a marker in front, so a
// caller's starts_with or equality check on the expected wording fails.
std::string reply_text(Server& s, int id, const char* tool, const std::string& args) {
  auto reply = core::Json::parse(s.ask(testing::call(id, tool, args)));
  if (!reply.contains("result")) return "<no result> " + reply.dump();
  std::string text = reply["result"]["content"][0]["text"];
  return reply["result"].contains("isError") ? "<error> " + text : text;
}

TEST(PgBouncer, TheServerItsHooksExportAndImportWorkInTransactionMode) {
  ZINDO_REQUIRE_PG(url);
  const std::string other = zindo::testing::fresh_database(*zindo_admin_url_);
  // With a pool of one, sessions on the same database take turns on a single server connection,
  // transaction by transaction, so state left on it by one client would meet the next.
  PgBouncer bouncer(*zindo_admin_url_, /*pool_size=*/1);
  ASSERT_TRUE(bouncer.ready()) << bouncer.log();
  const std::string pooled = bouncer.url(database_name(url));
  const std::string pooled_other = bouncer.url(database_name(other));
  // Both schemas are set up through the pooler too, and must exist before the server writes to one
  // and the imports fill the other.
  for (const auto& u : {pooled, pooled_other}) {
    auto m = run_mcp({"migrate"}, {{"ZINDO_KG_URL", u}});
    ASSERT_EQ(m.status, 0) << m.err;
  }

  {
    Server s(Vars{{"ZINDO_KG_URL", pooled}, {"ZINDO_WORKSPACE_ID", "ws-pooled"}});
    // Labels run from 0 to 19 and request ids from 1 to 20; the later calls start at 30, so no id
    // repeats within the session.
    for (int i = 0; i < 20; ++i) {
      std::string args = R"({"label":"Pooled note )" + std::to_string(i) +
                         R"(","body":"kept through the pooler","files":["src/pool.cpp"]})";
      ASSERT_TRUE(reply_text(s, i + 1, "kg.remember", args).starts_with("Noted.")) << i;
    }
    EXPECT_TRUE(reply_text(s, 30, "kg.write_decision",
                           R"({"label":"Pool in transaction mode","body":"one server",)"
                           R"("relates_to":["Pooled note 3"]})")
                    .starts_with("Decision recorded."));
    EXPECT_EQ(
        reply_text(s, 31, "kg.link",
                   R"({"from":"Pooled note 1","to":"Pooled note 2","edge_type":"RELATES_TO"})"),
        "Linked (RELATES_TO).");
    // The word "pooler" stands only in the notes' bodies, so finding a label in the reply shows
    // that the body was searched.
    EXPECT_NE(reply_text(s, 32, "kg.query", R"({"query":"pooler"})").find("Pooled note"),
              std::string::npos);
    // The notes were stored with src/pool.cpp; the shorter path has to find them as well.
    EXPECT_NE(reply_text(s, 33, "kg.about_file", R"({"file_path":"pool.cpp"})").find("Pooled note"),
              std::string::npos);
    EXPECT_TRUE(
        reply_text(s, 34, "kg.forget", R"({"ref":"Pooled note 19"})").starts_with("Forgotten"));
    EXPECT_EQ(s.finish(), 0);
  }

  // The hooks get the server's workspace, where the notes were written.
  const Env hook_env = {{"ZINDO_KG_URL", pooled}, {"ZINDO_WORKSPACE_ID", "ws-pooled"}};
  auto ground = run_mcp({"ground"}, hook_env, R"({"prompt":"what do we know about the pooler?"})");
  EXPECT_EQ(ground.status, 0) << ground.err;
  EXPECT_NE(ground.out.find("Pooled note"), std::string::npos) << ground.out;
  EXPECT_EQ(run_mcp({"endturn"}, hook_env).status, 0);
  // The aggregate keeps duplicates: a second ground event would give "ground,ground,turn_end" and
  // fail.
  EXPECT_EQ(pg_value(url,
                     "SELECT string_agg(operation, ',' ORDER BY operation) FROM kg_event "
                     "WHERE operation IN ('ground', 'turn_end')"),
            "ground,turn_end");
  // This counts events, not nodes, so forgetting note 19 leaves it at 20.
  EXPECT_EQ(pg_value(url, "SELECT count(*) FROM kg_event WHERE operation = 'remember' AND ok"),
            "20");

  zindo::testing::TempDir files;
  const auto dump = (files.path() / "graph.jsonl").string();
  auto exported = run_mcp({"export", dump}, {{"ZINDO_KG_URL", pooled}});
  ASSERT_EQ(exported.status, 0) << exported.err;

  // Two imports at once through one server connection: each insert stands alone.
  testing::Run first, second;
  std::thread a([&] { first = run_mcp({"import", dump}, {{"ZINDO_KG_URL", pooled_other}}); });
  std::thread b([&] { second = run_mcp({"import", dump}, {{"ZINDO_KG_URL", pooled_other}}); });
  a.join();
  b.join();
  for (const auto* r : {&first, &second}) {
    EXPECT_EQ(r->status, 0) << r->err;
    EXPECT_EQ(r->err.find("skipped a"), std::string::npos) << r->err;
  }
  // Both imports read the same dump, so equal counts also show that no row was stored twice.
  for (const char* table : {"kg_node", "kg_edge", "kg_node_snapshot"}) {
    std::string count = std::string("SELECT count(*) FROM ") + table;
    EXPECT_EQ(pg_value(other, count), pg_value(url, count)) << table;
  }
  // Two empty graphs would pass the comparisons above, 0 against 0.
  EXPECT_NE(pg_value(other, "SELECT count(*) FROM kg_node"), "0");
}

}  // namespace
}  // namespace zindo::mcp
