#include "mcp/protocol.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "kg/tests/kg_test_util.hpp"
#include "mcp/tests/server_util.hpp"

namespace zindo::mcp {
namespace {

using kg::testing::pg_value;
using testing::kDownUrl;
using testing::Server;
using testing::Vars;
using zindo::testing::pg_exec;

const std::string kInitializeReply =
    R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":)"
    R"("2024-11-05","serverInfo":{"name":"zindo-graph","version":"0.7.50"}}})";

std::string golden_tools() {
  auto path = std::filesystem::path(__FILE__).parent_path() / "data" / "tools_list.json";
  std::string text = zindo::testing::read_file(path);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(ParseRequest, ReadsObjectsAndArraysAndNamesEachFault) {
  struct Case {
    const char* line;
    const char* error;  // empty when the line is a request
  } cases[] = {
      {R"({"method":"m","id":7,"jsonrpc":"1.0","extra":[1,{"x":2}],"extra":3})", ""},
      {R"(["2.0", 5, "tools/list", {"cursor": "c"}])", ""},
      {R"(["2.0", null, "m"])", ""},
      {R"({"id":1,"method":"tools/list"})", "missing field `jsonrpc`"},
      {R"({"jsonrpc":"2.0","id":1})", "missing field `method`"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"m"})", "duplicate field `id`"},
      {R"({"jsonrpc":"2.0","method":"m","params":1,"params":2})", "duplicate field `params`"},
      {R"({"jsonrpc":2,"method":"m"})", "invalid type: number, expected a string"},
      {R"({"jsonrpc":"2.0","method":null})", "invalid type: null, expected a string"},
      {R"(["2.0", 1])", "invalid length 2, expected struct JsonRpcRequest with 4 elements"},
      {R"("tools/list")", "invalid type: string, expected struct JsonRpcRequest"},
  };
  for (const auto& c : cases) {
    auto r = parse_request(c.line);
    if (!*c.error) {
      EXPECT_TRUE(r) << c.line << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.line;
      EXPECT_EQ(r.error().message, c.error) << c.line;
    }
  }
  auto obj = parse_request(R"({"method":"m","id":7,"jsonrpc":"1.0"})");
  EXPECT_EQ(obj->jsonrpc, "1.0");
  EXPECT_EQ(*obj->id, 7);
  EXPECT_TRUE(obj->params.is_null());
  auto arr = parse_request(R"(["2.0", null, "m", [1]])");
  EXPECT_FALSE(arr->id);
  EXPECT_EQ(arr->params, core::Json::array({1}));
  // The JSON parser's own faults carry their place in the line.
  auto bad = parse_request("{\"jsonrpc\":");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("column"), std::string::npos) << bad.error().message;
}

TEST(ToolErrorData, OnlyTheConnectionFaultsGetTheEngineHint) {
  const std::string hint =
      "The zindo Graph engine is not running. Start it from zindo → Settings → zindo Graph (or "
      "`docker compose -f ~/.zindo/graph/docker-compose.yml up -d`). Underlying error: ";
  using core::Error;
  using core::ErrorKind;
  EXPECT_EQ(tool_error_data(Error("x: Connection refused", ErrorKind::Unavailable)),
            hint + "x: Connection refused");
  // The kind survives a wrapping context; a message alone never earns the hint.
  auto wrapped = Error("pool timed out", ErrorKind::Unavailable).context("cannot remember");
  EXPECT_EQ(tool_error_data(wrapped), hint + "cannot remember");
  EXPECT_EQ(tool_error_data(Error("x: Connection refused")), "x: Connection refused");
  EXPECT_EQ(tool_error_data(Error("unknown tool: foo")), "unknown tool: foo");
}

TEST(HandleNotification, LogsTheInitializedNoticeAndOnlyNamesOthers) {
  kg::testing::LogCapture logs;
  handle_notification("notifications/initialized");
  handle_notification("tools/call");
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"client initialized", "notification: tools/call"}));
}

TEST(JsonRpcResponse, KeepsTheEnvelopeOrderAndLeavesOutMissingData) {
  JsonRpcResponse r{core::Json("a\"b"), std::nullopt, JsonRpcError{-32601, "Method not found", {}}};
  EXPECT_EQ(
      r.serialize(),
      R"({"jsonrpc":"2.0","id":"a\"b","error":{"code":-32601,"message":"Method not found"}})");
}

TEST(Server, InitializeAnswersTheSameWhateverTheClientOffers) {
  Server s(Vars{{"ZINDO_KG_URL", kDownUrl}});
  for (const char* params :
       {R"(,"params":{"protocolVersion":"2099-01-01","capabilities":{"roots":{}},)"
        R"("clientInfo":{"name":"x","version":"1"}})",
        R"(,"params":{"protocolVersion":"2024-11-05"})", "", R"(,"params":null)"})
    EXPECT_EQ(s.ask(std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize")") + params + "}"),
              kInitializeReply)
        << params;
}

TEST(Server, ToolsListIsTheCatalogueAndIgnoresACursor) {
  Server s(Vars{{"ZINDO_KG_URL", kDownUrl}});
  std::string expected = R"({"jsonrpc":"2.0","id":2,"result":)" + golden_tools() + "}";
  EXPECT_EQ(s.ask(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"), expected);
  EXPECT_EQ(s.ask(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"x"}})"),
            expected);
}

TEST(Server, LineHandlingNotificationsAndErrorReplies) {
  ZINDO_REQUIRE_PG(url);
  {
    auto kg = kg::KnowledgeGraph::connect(url);
    ASSERT_TRUE(kg && kg->ensure_event_schema());
  }
  Server s(Vars{{"ZINDO_KG_URL", url}});
  // Nothing here is answered: blank lines, notifications of any method, a tools/call whose
  // id is null, a tools/list without id.
  s.send(
      "\n   \n\t\r\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"kg.remember",)"
      R"("arguments":{"label":"l","body":"b"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"tools/list"})"
      "\r\n");
  // Two requests in one write: two replies, in order.
  s.send(R"({"jsonrpc":"2.0","id":"first","method":"nope"})"
         "\r\n"
         R"({"jsonrpc":"2.0","id":2,"method":"also/nope"})"
         "\n");
  EXPECT_EQ(s.line(),
            R"({"jsonrpc":"2.0","id":"first","error":{"code":-32601,"message":"Method not found",)"
            R"("data":"unknown method: nope"}})");
  EXPECT_EQ(s.line(),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found",)"
            R"("data":"unknown method: also/nope"}})");

  // A ping is answered with an empty result; as a notification it is not answered at all.
  s.send(R"({"jsonrpc":"2.0","method":"ping"})"
         "\n");
  EXPECT_EQ(s.ask(R"({"jsonrpc":"2.0","id":9,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":9,"result":{}})");

  // Ids come back as sent: text, number, object.
  EXPECT_EQ(
      s.ask(R"({"jsonrpc":"2.0","id":{"b":[1,2],"a":"x"},"method":"notifications/initialized"})"),
      R"({"jsonrpc":"2.0","id":{"a":"x","b":[1,2]},"error":{"code":-32601,"message":)"
      R"("Method not found","data":"unknown method: notifications/initialized"}})");
  EXPECT_EQ(s.ask(R"({"jsonrpc":"2.0","id":"7","method":"x"})").substr(0, 28),
            R"({"jsonrpc":"2.0","id":"7","e)");
  EXPECT_EQ(s.ask(R"({"jsonrpc":"2.0","id":-3.5,"method":"x"})").substr(0, 29),
            R"({"jsonrpc":"2.0","id":-3.5,"e)");

  // jsonrpc is required; an unparsable line is answered with id null.
  EXPECT_EQ(s.ask(R"({"id":1,"method":"tools/list"})"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error",)"
            R"("data":"missing field `jsonrpc`"}})");
  EXPECT_EQ(s.ask("not json").substr(0, 80),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error","data")");

  // A tool call without a usable name fails and logs no event.
  const std::string no_name =
      R"({"code":-32000,"message":"Tool error","data":"missing tool name"}})";
  EXPECT_EQ(s.ask(R"({"jsonrpc":"2.0","id":5,"method":"tools/call"})"),
            R"({"jsonrpc":"2.0","id":5,"error":)" + no_name);
  EXPECT_EQ(s.ask(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":3}})"),
            R"({"jsonrpc":"2.0","id":6,"error":)" + no_name);
  EXPECT_EQ(pg_value(url, "SELECT count(*) FROM kg_event"), "0");
  EXPECT_EQ(pg_value(url, "SELECT count(*) FROM kg_node"), "0");  // the notification ran nothing

  // An unknown tool is a failed write event under its own name, and its reason reaches the
  // client as the text of a result marked isError.
  EXPECT_EQ(s.ask(R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"foo"}})"),
            R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"text":"unknown tool: foo",)"
            R"("type":"text"}],"isError":true}})");
  EXPECT_EQ(pg_value(url,
                     "SELECT concat_ws(',', operation, kind, ok, error, node_count IS NULL, "
                     "latency_ms IS NOT NULL) FROM kg_event"),
            "foo,write,f,unknown tool: foo,t,t");

  EXPECT_EQ(s.finish(), 0);
  EXPECT_EQ(s.rest(), "");
  std::string log = s.stderr_text();
  EXPECT_NE(log.find("client initialized"), std::string::npos) << log;
  EXPECT_NE(log.find("invalid JSON-RPC: missing field `jsonrpc`"), std::string::npos) << log;
}

TEST(Server, WithTheEngineDownOnlyToolCallsFailWithTheHint) {
  Server s(Vars{{"ZINDO_KG_URL", kDownUrl}});
  EXPECT_EQ(s.ask(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"),
            kInitializeReply);
  EXPECT_NE(s.ask(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})").find("kg.link"),
            std::string::npos);
  auto reply =
      core::Json::parse(s.ask(testing::call(3, "kg.remember", R"({"label":"l","body":"b"})")));
  EXPECT_EQ(reply["id"], 3);
  EXPECT_EQ(reply["result"]["isError"], true);
  std::string data = reply["result"]["content"][0]["text"];
  EXPECT_TRUE(
      data.starts_with("The zindo Graph engine is not running. Start it from zindo → "
                       "Settings → zindo Graph"))
      << data;
  EXPECT_NE(data.find("Underlying error: "), std::string::npos);
  EXPECT_NE(data.find("Connection refused"), std::string::npos) << data;
  EXPECT_EQ(s.finish(), 0);
  EXPECT_NE(s.stderr_text().find("kg_event log dropped: "), std::string::npos);
}

TEST(Server, InputThatIsNotUtf8EndsTheServerWithAnError) {
  Server s(Vars{{"ZINDO_KG_URL", kDownUrl}});
  EXPECT_EQ(s.ask(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"), kInitializeReply);
  s.send("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"\xff\"}\n");
  EXPECT_EQ(s.finish(), 1);
  EXPECT_EQ(s.rest(), "");
  EXPECT_NE(s.stderr_text().find("Error: stream did not contain valid UTF-8"), std::string::npos)
      << s.stderr_text();
}

TEST(Server, AClosedOutputEndsTheServerWithAnError) {
  Server s(Vars{{"ZINDO_KG_URL", kDownUrl}});
  EXPECT_EQ(s.ask(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"), kInitializeReply);
  s.close_output();
  s.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
         "\n");
  EXPECT_EQ(s.finish(), 1);
  EXPECT_NE(s.stderr_text().find("Error: "), std::string::npos) << s.stderr_text();
}

TEST(HandleMessage, ArgumentsReachTheToolAsSentOrAsAnObjectOfDefaults) {
  auto kg = kg::KnowledgeGraph::connect_lazy(kDownUrl);
  ASSERT_TRUE(kg);
  for (const char* name : {"ZINDO_WORKSPACE_ID", "KESTOMAR_WORKSPACE_ID", "ZINDO_AGENT_NAME",
                           "KESTOMAR_AGENT_NAME", "ZINDO_PANE_ID", "KESTOMAR_PANE_ID"})
    unsetenv(name);
  auto data = [&](const std::string& params) -> std::string {
    auto reply = handle_message(
        *kg, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}");
    if (!reply || !reply->result || !reply->result->contains("isError")) return "<no error>";
    return (*reply->result)["content"][0]["text"];
  };
  EXPECT_EQ(data(R"({"name":"kg.remember","arguments":null})"),
            "invalid type: null, expected struct RememberReq");
  EXPECT_EQ(data(R"({"name":"kg.remember"})"), "missing field `label`");
  EXPECT_EQ(data(R"({"name":"kg.remember","arguments":["only a label"]})"),
            "invalid length 1, expected struct RememberReq with 14 elements");
}

TEST(Server, NestingPastTheCapIsAParseErrorAndTheLoopGoesOn) {
  Server s(Vars{{"ZINDO_KG_URL", kDownUrl}});
  auto nested = [](size_t depth) {
    return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  // The params member sits one level down, so its arrays reach 512 levels at 511.
  EXPECT_EQ(s.ask(nested(511)), kInitializeReply);
  const std::string prefix = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)";
  for (size_t depth : {512, 60'000}) {
    EXPECT_EQ(s.ask(nested(depth)),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error",)"
              R"("data":"parse error at line 1, column )" +
                  std::to_string(prefix.size() + 512) + R"(: nesting deeper than 512 levels"}})")
        << depth;
  }
  EXPECT_EQ(s.ask(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"), kInitializeReply);
  EXPECT_EQ(s.finish(), 0);
}

TEST(Server, TextHoldingANulIsRefusedBeforeItReachesTheGraph) {
  ZINDO_REQUIRE_PG(url);
  {
    auto kg = kg::KnowledgeGraph::connect(url);
    ASSERT_TRUE(kg && kg->ensure_event_schema());
  }
  Server s(Vars{{"ZINDO_KG_URL", url}});
  auto first =
      core::Json::parse(s.ask(testing::call(1, "kg.remember", R"({"label":"Newest","body":"b"})")));
  ASSERT_FALSE(first["result"].contains("isError")) << first.dump();
  const std::string refused = R"(, expected a string without NUL characters)";
  struct Case {
    const char* tool;
    const char* args;
    const char* found;
  } cases[] = {
      {"kg.remember", R"({"label":"Secret\u0000 hidden tail","body":"b"})",
       R"(string "Secret\0 hidden tail")"},
      {"kg.remember", R"({"label":"L","body":"b","files":["a\u0000b"]})", R"(string "a\0b")"},
      {"kg.forget", R"({"ref":"\u0000no such label"})", R"(string "\0no such label")"},
      {"kg.link", R"({"from":"\u0000zzz","to":"Newest","edge_type":"RELATES_TO"})",
       R"(string "\0zzz")"},
      {"kg.restore", R"({"ref":"New\u0000est"})", R"(string "New\0est")"},
  };
  int id = 2;
  for (const auto& c : cases) {
    auto reply = core::Json::parse(s.ask(testing::call(id++, c.tool, c.args)));
    EXPECT_EQ(reply["result"]["isError"], true) << c.args;
    EXPECT_EQ(reply["result"]["content"][0]["text"],
              std::string("invalid value: ") + c.found + refused)
        << c.args;
  }
  EXPECT_EQ(pg_value(url, "SELECT string_agg(label, ',') FROM kg_node WHERE kind <> 'File'"),
            "Newest");
  EXPECT_EQ(pg_value(url, "SELECT count(*) FROM kg_node WHERE archived_at IS NOT NULL"), "0");
  EXPECT_EQ(pg_value(url, "SELECT count(*) FROM kg_edge"), "0");
  EXPECT_EQ(s.finish(), 0);
}

// Agents between turns must not hold the connection slots of a database near its limit
// (here its own connection limit, which superusers such as the test's are not held to).
TEST(Server, BetweenRequestsTheServerHoldsNoConnectionOfABusyDatabase) {
  ZINDO_REQUIRE_PG(url);
  {
    auto kg = kg::KnowledgeGraph::connect(url);
    ASSERT_TRUE(kg && kg->ensure_event_schema());
  }
  ASSERT_EQ(pg_exec(url,
                    "DO $$BEGIN EXECUTE format('ALTER DATABASE %I CONNECTION LIMIT 1', "
                    "current_database()); END$$"),
            "");
  const std::string held =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
      "pid <> pg_backend_pid() AND backend_type = 'client backend'";
  Server s(Vars{{"ZINDO_KG_URL", url}});
  for (int id = 1; id <= 3; ++id) {
    std::string args = R"({"label":"note )" + std::to_string(id) + R"(","body":"b"})";
    ASSERT_NE(s.ask(testing::call(id, "kg.remember", args)).find("Noted"), std::string::npos);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pg_value(url, held) != "0" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pg_value(url, held), "0") << "after request " << id;
  }
  EXPECT_EQ(s.finish(), 0);
}

// With room to spare, an agent's next turn a few seconds later finds its connection still
// open, and a few seconds more of quiet give it back.
TEST(Server, ADatabaseWithRoomKeepsTheConnectionForTheNextTurn) {
  ZINDO_REQUIRE_PG(url);
  {
    auto kg = kg::KnowledgeGraph::connect(url);
    ASSERT_TRUE(kg && kg->ensure_event_schema());
  }
  const std::string pids =
      "SELECT coalesce(string_agg(pid::text, ','), '') FROM pg_stat_activity WHERE datname = "
      "current_database() AND pid <> pg_backend_pid() AND backend_type = 'client backend'";
  Server s(Vars{{"ZINDO_KG_URL", url}});
  ASSERT_NE(s.ask(testing::call(1, "kg.remember", R"({"label":"a","body":"b"})")).find("Noted"),
            std::string::npos);
  std::string first = pg_value(url, pids);
  ASSERT_FALSE(first.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_NE(s.ask(testing::call(2, "kg.remember", R"({"label":"c","body":"d"})")).find("Noted"),
            std::string::npos);
  EXPECT_EQ(pg_value(url, pids), first);
  auto deadline = std::chrono::steady_clock::now() + kRoomyLinger + std::chrono::seconds(10);
  while (pg_value(url, pids) != "" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pg_value(url, pids), "");
  EXPECT_EQ(s.finish(), 0);
}

// The connection the start-up schema task opened serves the first call that follows at once
// (a login fewer for every server that starts), and a server that is then quiet, or that is
// never asked anything, gives it back.
TEST(Server, TheStartUpConnectionServesTheFirstCallAndGoesBackWhenQuiet) {
  ZINDO_REQUIRE_PG(url);
  {
    auto kg = kg::KnowledgeGraph::connect(url);
    ASSERT_TRUE(kg && kg->ensure_event_schema());
  }
  // Autovacuum's workers show in the database too; only clients count.
  const std::string others =
      " FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid() "
      "AND backend_type = 'client backend'";
  auto wait_for = [&](const std::string& sql, const std::string& want) {
    auto deadline = std::chrono::steady_clock::now() + kRoomyLinger + std::chrono::seconds(10);
    while (pg_value(url, sql) != want && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pg_value(url, sql);
  };
  for (bool asked : {true, false}) {
    Server s(Vars{{"ZINDO_KG_URL", url}});
    // The schema task has finished once its last statement, the version read, is done.
    ASSERT_EQ(wait_for("SELECT count(*)" + others +
                           " AND state = 'idle' AND query LIKE '%schema_version%'",
                       "1"),
              "1");
    std::string pid = pg_value(url, "SELECT string_agg(pid::text, ',')" + others);
    if (asked) {
      ASSERT_NE(
          s.ask(testing::call(1, "kg.remember", R"({"label":"first","body":"b"})")).find("Noted"),
          std::string::npos);
      EXPECT_EQ(pg_value(url, "SELECT string_agg(pid::text, ',')" + others), pid);
    }
    EXPECT_EQ(wait_for("SELECT count(*)" + others, "0"), "0") << (asked ? "asked" : "never asked");
    EXPECT_EQ(s.finish(), 0);
  }
}

TEST(Server, ALineCutAcrossWritesIsOneRequest) {
  Server s(Vars{{"ZINDO_KG_URL", kDownUrl}});
  std::string req = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  for (char c : req) s.send(std::string(1, c));
  s.send("\n");
  // A piece taken for a whole line would have been answered first, with a parse error.
  EXPECT_EQ(s.line(), kInitializeReply);
  // The last line may end without a line feed.
  s.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  EXPECT_EQ(s.finish(), 0);
  EXPECT_EQ(s.rest(), kInitializeReply + "\n");
}

TEST(Server, AnOverlongLineIsAnsweredWithAParseErrorAndTheNextOneServed) {
  Server s(Vars{{"ZINDO_KG_URL", kDownUrl}});
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  const std::string too_long =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error",)"
      R"("data":"request longer than 16777216 bytes"}})";
  // One line just over the cap, sent in pieces; then a request the server still answers.
  std::string piece(1 << 20, ' ');
  s.send(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"pad":")");
  for (int i = 0; i < 16; ++i) s.send(piece);
  s.send("\"}}\n" + init + "\n");
  EXPECT_EQ(s.line(), too_long);
  EXPECT_EQ(s.line(), kInitializeReply);
  // The last line over the cap may end without a line feed.
  s.send(std::string(kMaxLine + 1, 'x'));
  EXPECT_EQ(s.finish(), 0);
  EXPECT_EQ(s.rest(), too_long + "\n");
}

TEST(ServeStdio, EachReadOfAPieceOfALineWaitsForTheRest) {
  // A packet socket hands the reader exactly one write per read, so every cut is seen.
  int in[2], out[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, in), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, out), 0);
  auto kg = kg::KnowledgeGraph::connect_lazy(kDownUrl);
  ASSERT_TRUE(kg);
  std::thread server([&] {
    EXPECT_TRUE(serve_stdio(*kg, in[1], out[1]));
    ::close(out[1]);
  });
  const std::string request = "{\"jsonrpc\":\"2.0\",\"id\":\"\xc3\xbc\",\"method\":\"initialize\"}";
  const size_t in_char = request.find('\xc3') + 1;  // between the two bytes of the u-umlaut
  for (const std::string& piece :
       {request.substr(0, 5), request.substr(5, in_char - 5), request.substr(in_char),
        std::string("\r"), std::string("\n") + request.substr(0, 9), request.substr(9)}) {
    ASSERT_EQ(::write(in[0], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
  }
  ::close(in[0]);  // the last line ends without a line feed
  server.join();
  ::close(in[1]);
  std::string replies;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) replies.append(buf, n);
  ::close(out[0]);
  std::string reply = kInitializeReply;
  reply.replace(reply.find("\"id\":1"), 6, "\"id\":\"\xc3\xbc\"");
  EXPECT_EQ(replies, reply + "\n" + reply + "\n");
}

}  // namespace
}  // namespace zindo::mcp
