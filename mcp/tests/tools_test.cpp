#include "mcp/tools.hpp"

#include <gtest/gtest.h>

#include "kg/tests/kg_test_util.hpp"
#include "mcp/tests/server_util.hpp"

namespace zindo::mcp {
namespace {

using core::Json;
using kg::testing::pg_value;
using testing::Server;
using testing::Vars;

kg::KnowledgeGraph graph(const std::string& url) {
  auto kg = kg::KnowledgeGraph::connect(url);
  EXPECT_TRUE(kg) << kg.error().message;
  EXPECT_TRUE(kg->ensure_event_schema());
  return *kg;
}

std::string call_text(const kg::KnowledgeGraph& kg, const char* tool, const Json& args) {
  auto r = tools_call(kg, tool, args);
  if (!r) return "error: " + r.error().message;
  EXPECT_EQ(r->count, 1) << tool;
  return r->text;
}

std::string id_in(const std::string& reply) {
  auto at = reply.find("id=");
  return at == std::string::npos ? "" : reply.substr(at + 3, 36);
}

TEST(Tools, WriteRepliesNameTheStatusIdAndStoredLabel) {
  ZINDO_REQUIRE_PG(url);
  auto kg = graph(url);
  Json d = {{"label", "Cache Policy"}, {"body", "v1"}, {"workspace_id", "w"}};
  std::string first = call_text(kg, "kg.write_decision", d);
  std::string id = id_in(first);
  EXPECT_EQ(first, "Decision recorded. id=" + id + " label=\"Cache Policy\"");
  d["label"] = "cache policy";
  EXPECT_EQ(call_text(kg, "kg.write_decision", d),
            "Decision updated (same title). id=" + id + " label=\"Cache Policy\"");

  Json a = {{"label", "Try it"}, {"outcome", "failure"}};
  std::string one = call_text(kg, "kg.record_attempt", a),
              two = call_text(kg, "kg.record_attempt", a);
  EXPECT_EQ(one, "Attempt recorded. id=" + id_in(one) + " label=\"Try it\"");
  EXPECT_NE(id_in(one), id_in(two));

  Json n = {{"label", "Port rule"}, {"body", "b"}, {"kind", "interface"}};
  std::string noted = call_text(kg, "kg.remember", n);
  EXPECT_EQ(noted, "Noted. id=" + id_in(noted) + " label=\"Port rule\"");
  EXPECT_EQ(pg_value(url, "SELECT kind FROM kg_node WHERE id = '" + id_in(noted) + "'"), "Note");
  EXPECT_EQ(call_text(kg, "kg.remember", n),
            "Updated (same title). id=" + id_in(noted) + " label=\"Port rule\"");
}

TEST(Tools, ReadingErrorsAndUnknownNamesFailBeforeTheGraph) {
  // No database at all: each of these fails on its arguments or its name alone.
  auto kg = kg::KnowledgeGraph::connect_lazy(testing::kDownUrl);
  ASSERT_TRUE(kg);
  struct Case {
    const char* tool;
    Json args;
    const char* error;
  } cases[] = {
      {"kg.write_decision", Json{{"body", "b"}}, "missing field `label`"},
      {"kg.write_decision", Json(nullptr), "invalid type: null, expected struct WriteDecisionReq"},
      {"kg.record_attempt", Json{{"label", "l"}}, "missing field `outcome`"},
      {"kg.link", Json{{"to", "x"}}, "missing field `from_node_id`"},
      {"kg.delete", Json::object(), "unknown tool: kg.delete"},
      {"KG.REMEMBER", Json::object(), "unknown tool: KG.REMEMBER"},
      {"", Json::object(), "unknown tool: "},
  };
  for (const auto& c : cases) {
    auto r = tools_call(*kg, c.tool, c.args);
    ASSERT_FALSE(r) << c.tool;
    EXPECT_EQ(r.error().message, c.error) << c.tool;
  }
  for (const char* t : {"kg.write_decision", "kg.record_attempt", "kg.remember", "kg.link"})
    EXPECT_NE(find_tool(t), nullptr) << t;
}

TEST(Tools, LinkByReferenceOrIdStoresWhatItIsGiven) {
  ZINDO_REQUIRE_PG(url);
  auto kg = graph(url);
  std::string a = id_in(call_text(kg, "kg.remember", {{"label", "Alpha note"}, {"body", "a"}}));
  std::string b = id_in(call_text(kg, "kg.remember", {{"label", "Beta note"}, {"body", "b"}}));
  EXPECT_EQ(
      call_text(kg, "kg.link", {{"from", "alpha"}, {"to", "BETA"}, {"edge_type", "DEPENDS_ON"}}),
      "Linked (DEPENDS_ON).");
  EXPECT_EQ(call_text(kg, "kg.link", {{"from", a}, {"to", "beta"}, {"edge_type", "DEPENDS_ON"}}),
            "Linked (DEPENDS_ON).");
  EXPECT_EQ(pg_value(url,
                     "SELECT count(*) FROM kg_edge WHERE edge_type = 'DEPENDS_ON' AND "
                     "from_node_id = '" +
                         a + "' AND to_node_id = '" + b + "'"),
            "1");
  const char* none =
      "No node matched \"{}\" — nothing linked. Try kg.query to find the exact label.";
  auto no_match = [&](const std::string& ref) {
    std::string t = none;
    return t.replace(t.find("{}"), 2, ref);
  };
  EXPECT_EQ(call_text(kg, "kg.link", {{"from", "zzz"}, {"to", "alpha"}, {"edge_type", "ABOUT"}}),
            no_match("zzz"));
  EXPECT_EQ(call_text(kg, "kg.link", {{"from", "zzz"}, {"to", "yyy"}, {"edge_type", "ABOUT"}}),
            no_match("zzz"));
  EXPECT_EQ(call_text(kg, "kg.link", {{"from", "alpha"}, {"to", "yyy"}, {"edge_type", "ABOUT"}}),
            no_match("yyy"));

  EXPECT_EQ(call_text(kg, "kg.link",
                      {{"from_node_id", a}, {"to_node_id", a}, {"edge_type", "RELATES_TO"}}),
            "Linked (RELATES_TO).");
  std::string missing = call_text(kg, "kg.link",
                                  {{"from_node_id", a},
                                   {"to_node_id", "00000000-0000-0000-0000-000000000000"},
                                   {"edge_type", "ABOUT"}});
  EXPECT_TRUE(missing.starts_with("error: ")) << missing;
  EXPECT_NE(missing.find("foreign key"), std::string::npos) << missing;
}

// The acceptance path end to end: the real program, identity from the pane's variables.
TEST(Tools, ServerWritesOneDecisionPerTitleWithAnchorsAndTwoEvents) {
  ZINDO_REQUIRE_PG(url);
  graph(url);
  Server s(Vars{{"ZINDO_KG_URL", url},
                {"ZINDO_WORKSPACE_ID", "ws-1"},
                {"ZINDO_AGENT_NAME", "claude"},
                {"ZINDO_PERSON_ID", "p-1"},
                {"ZINDO_PERSON_NAME", "Ada"},
                {"KESTOMAR_REPO_ID", "r-1"},
                {"ZINDO_REPO_NAME", "zindo"},
                {"ZINDO_ORG_ID", "o-1"},
                {"ZINDO_TEAM_ID", "t-1"}});
  auto text = [](const std::string& reply) -> std::string {
    auto j = Json::parse(reply);
    if (!j.contains("result")) return reply;
    return j["result"]["content"][0]["text"];
  };
  std::string first = text(s.ask(testing::call(
      1, "kg.write_decision",
      R"({"label":"Cache policy","body":"LRU","files":["./src/lib.rs","src/lib.rs/"," src/lib.rs "]})")));
  std::string id = id_in(first);
  EXPECT_EQ(first, "Decision recorded. id=" + id + " label=\"Cache policy\"");
  std::string raw = s.ask(testing::call(
      2, "kg.write_decision",
      R"({"label":"CACHE POLICY","body":"LFU","files":["src/lib.rs"],"person_id":"someone-else"})"));
  EXPECT_EQ(
      raw,
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"Decision updated (same title). id=)" +
          id + R"( label=\"Cache policy\"","type":"text"}]}})");
  EXPECT_EQ(s.finish(), 0);

  EXPECT_EQ(pg_value(url, "SELECT count(*) FROM kg_node WHERE kind = 'Decision'"), "1");
  EXPECT_EQ(pg_value(url, "SELECT body FROM kg_node WHERE kind = 'Decision'"), "LFU");
  EXPECT_EQ(pg_value(url, "SELECT string_agg(label, ',') FROM kg_node WHERE kind = 'File'"),
            "src/lib.rs");
  EXPECT_EQ(pg_value(url, "SELECT count(*) FROM kg_edge WHERE edge_type = 'ABOUT'"), "1");
  // Decision and file in the repository, labelled by its name.
  EXPECT_EQ(pg_value(url,
                     "SELECT count(*) FROM kg_edge e JOIN kg_node r ON r.id = e.to_node_id "
                     "WHERE e.edge_type = 'IN_REPO' AND r.kind = 'Repo' AND r.anchor_key = "
                     "'r-1' AND r.label = 'zindo'"),
            "2");
  EXPECT_EQ(pg_value(url,
                     "SELECT string_agg(r.anchor_key || '=' || r.label, ',' ORDER BY "
                     "r.anchor_key) FROM kg_edge e JOIN kg_node r ON r.id = e.to_node_id "
                     "WHERE e.edge_type = 'AUTHORED_BY' AND e.from_node_id = '" +
                         id + "'"),
            "p-1=Ada,someone-else=Ada");
  EXPECT_EQ(pg_value(url,
                     "SELECT string_agg(concat_ws('|', operation, kind, workspace_id, "
                     "agent_id, person_id, org_id, team_id, node_count, ok, error IS NULL, "
                     "fact_ids IS NULL, grounding_hits IS NULL, latency_ms >= 0), ';') "
                     "FROM kg_event"),
            "write_decision|write|ws-1|claude|p-1|o-1|t-1|1|t|t|t|t|t;"
            "write_decision|write|ws-1|claude|p-1|o-1|t-1|1|t|t|t|t|t");
}

}  // namespace
}  // namespace zindo::mcp
