/*
 * Runs the brief, ground and endturn hooks as processes and checks their exit status, their output
 * and the kg_event rows they leave. Tests on the Hooks fixture seed a graph, start a hook with
 * env() and read the log back through events(). The offline test needs no database: it points the
 * hooks at ports that give no answer and expects them to end cleanly. In each case shown, a hook
 * exits with 0, whatever its input or the state of the graph.
 */
#include "mcp/hooks.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "kg/context.hpp"
#include "kg/tests/graph_fixture.hpp"
#include "mcp/tests/cli_util.hpp"
#include "mcp/tests/loopback_util.hpp"

namespace zindo::mcp {
namespace {

using kg::testing::GraphTest;
using testing::Env;
using testing::run_mcp;
using Clock = std::chrono::steady_clock;

// The JSON library does the escaping, so this gives well-formed input only; malformed input is
// written out by hand in the test that needs it.
std::string hook_input(const std::string& prompt) {
  return core::Json{{"prompt", prompt}, {"session_id", "s1"}}.dump();
}

class Hooks : public GraphTest {
 protected:
  // Passing nullopt stands for a session without a workspace. No agent name is given, so events
  // carry the pane, "pane-7", as their agent unless a test adds one.
  Env env(std::optional<std::string> workspace = "w1") {
    return Env{{"ZINDO_KG_URL", url},          {"ZINDO_WORKSPACE_ID", workspace},
               {"ZINDO_PANE_ID", "pane-7"},    {"ZINDO_PERSON_ID", "p1"},
               {"ZINDO_ORG_ID", "o1"},         {"ZINDO_TEAM_ID", "t1"},
               {"HOME", home_.path().string()}};
  }
  // Gives one entry per event, oldest first, joined by ';', or "" for an empty log. The fields are
  // operation, kind, workspace, agent, person, org, team, hits and ok. Nullable columns become
  // '-', because a single NULL would make the whole concatenation NULL and string_agg would
  // silently drop that event.
  std::string events() {
    return value(
        "SELECT coalesce(string_agg(operation || '|' || kind || '|' || coalesce(workspace_id, '-') "
        "|| '|' || coalesce(agent_id, '-') || '|' || coalesce(person_id, '-') || '|' || "
        "coalesce(org_id, '-') || '|' || coalesce(team_id, '-') || '|' || "
        "coalesce(grounding_hits::text, '-') || '|' || ok, ';' ORDER BY ts), '') FROM kg_event");
  }
  zindo::testing::TempDir home_;
};

TEST(HookText, GuidanceIsTenLinesOf2176Bytes) {
  EXPECT_EQ(kGuidance.size(), 2176u);
  // Nine newlines and none at the end make ten lines; brief adds the final newline itself when it
  // prints.
  EXPECT_EQ(std::count(kGuidance.begin(), kGuidance.end(), '\n'), 9);
  EXPECT_FALSE(kGuidance.ends_with("\n"));
}

TEST_F(Hooks, BriefWithoutWorkspaceOrKnowledgePrintsOnlyTheGuidance) {
  auto guidance = std::string(kGuidance) + "\n";
  auto none = run_mcp({"brief"}, env(std::nullopt));
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, guidance);
  // A decision in w2 must stay out of the brief for w1, which therefore counts as having no
  // knowledge.
  node("Decision", "elsewhere", "x", "w2");
  auto empty = run_mcp({"brief"}, env("w1"));
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, guidance);
}

TEST_F(Hooks, BriefFollowsTheGuidanceAfterAnEmptyLine) {
  node("Decision", "Use bounded queues", "Producers block.", "w1");
  node("Attempt", "Unbounded channel", "Ran out of memory.", "w1", "outcome = 'failure'");
  auto r = run_mcp({"brief"}, env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kGuidance) +
                       "\n\n"
                       "Shared knowledge graph. What's already known in this workspace:\n"
                       "\n"
                       "Decisions on record (current — superseded ones excluded):\n"
                       "- Use bounded queues: Producers block.\n"
                       "\n"
                       "Approaches already tried (don't repeat these):\n"
                       "- Unbounded channel (failure): Ran out of memory.\n");
  EXPECT_EQ(events(), "") << "brief logs nothing";
}

TEST_F(Hooks, GroundPrintsThePackAndLogsItsFacts) {
  // The prompt names this path, and the edge ties the decision to it. The file shows up only as
  // the "re" part of the decision's line, so the event counts one hit and lists only the
  // decision's id.
  auto file = node("File", "src/queue.rs");
  auto d = node("Decision", "Use bounded queues", "Producers block when full.", "w1");
  edge(d, file, "ABOUT");
  auto e = env();
  // An explicit agent name wins over the pane, so the event says reviewer-2 and not pane-7.
  e["ZINDO_AGENT_NAME"] = "reviewer-2";
  auto r = run_mcp({"ground"}, e, hook_input("Why does src/queue.rs stall under load?"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kg::kPackHeader) +
                       "- [Decision] Use bounded queues: Producers block when full. (0m ago, re "
                       "src/queue.rs)\n" +
                       std::string(kg::kPackFooter) + "\n");
  EXPECT_EQ(events(), "ground|ground|w1|reviewer-2|p1|o1|t1|1|true");
  EXPECT_EQ(value("SELECT array_to_string(fact_ids, ',') FROM kg_event"), d);
}

TEST_F(Hooks, GroundWithAnEmptyPackStillLogsTheEvent) {
  auto r = run_mcp({"ground"}, env(), hook_input("nothing in the graph matches this one"));
  EXPECT_EQ(r.status, 0);
  // An empty pack prints nothing at all, not even its header and footer, yet the event is logged
  // with 0 hits and ok true.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(events(), "ground|ground|w1|pane-7|p1|o1|t1|0|true");
}

TEST_F(Hooks, GroundIgnoresShortPromptsSlashCommandsAndBadInput) {
  // This note shares its word with most of the inputs below, so the empty output comes from the
  // input being ignored and not from an empty graph.
  node("Note", "widget facts", "widget");
  for (const std::string& input :
       {hook_input("  widget 123  "),  // 11 bytes once trimmed
        hook_input("   /compact widget widget widget"), hook_input("\u3000/review the widget code"),
        std::string("not json at all, widget widget"), std::string(R"({"prompt": 42})"),
        std::string(R"({"other": "widget widget widget"})"), std::string("\xff\xfe widget")}) {
    auto r = run_mcp({"ground"}, env(), input);
    EXPECT_EQ(r.status, 0) << input;
    EXPECT_EQ(r.out, "") << input;
  }
  // No rows at all, unlike an empty pack, which is logged. The count of 1 below relies on this.
  EXPECT_EQ(events(), "");
  // Twelve bytes are enough: four three-byte characters count.
  auto r = run_mcp({"ground"}, env(), hook_input("ＡＢＣＤ"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(value("SELECT count(*) FROM kg_event"), "1");
}

TEST_F(Hooks, GroundCountsTheFactsThatDoNotFit) {
  // Twelve notes match and ten fit, so the pack reports "+2 more". The event records the ten
  // shown, not the twelve matched.
  for (int i = 0; i < 12; ++i) node("Note", "gizmo fact " + std::to_string(i), "gizmo", "w1");
  auto r = run_mcp({"ground"}, env(), hook_input("how does the gizmo work?"));
  EXPECT_NE(r.out.find("(+2 more matched this prompt but did not fit — kg.query for the rest.)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(value("SELECT grounding_hits || ':' || cardinality(fact_ids) FROM kg_event"), "10:10");
}

TEST_F(Hooks, EndturnLogsOneTurnEvent) {
  auto r = run_mcp({"endturn"}, env(), "{}");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // The '-' before the last field is a NULL hit count: a turn's end grounds nothing, which differs
  // from ground's 0.
  EXPECT_EQ(events(), "turn_end|turn|w1|pane-7|p1|o1|t1|-|true");
  // Either NULL or an empty array will do. A bare boolean reads back as "t", while the
  // concatenation in events() spells it "true".
  EXPECT_EQ(value("SELECT fact_ids IS NULL OR cardinality(fact_ids) = 0 FROM kg_event"), "t");
}

TEST(HooksOffline, EndWithinTheirBudgetAndPrintNothingButGuidance) {
  // Declared outside the loop so that its port keeps listening through both rounds.
  testing::SilentServer silent;
  // A closed port refuses at once, while the silent one accepts and never replies, so there only
  // the hook's own time limit can end the wait.
  for (int port : {testing::closed_port(), silent.port()}) {
    zindo::testing::TempDir home;
    Env e{{"ZINDO_KG_URL", testing::loopback_url(port)},
          {"ZINDO_WORKSPACE_ID", "w1"},
          {"HOME", home.path().string()}};
    auto start = Clock::now();
    auto g = run_mcp({"ground"}, e, hook_input("Why does src/queue.rs stall under load?"));
    auto took = Clock::now() - start;
    EXPECT_EQ(g.status, 0) << port;
    EXPECT_EQ(g.out, "") << port;
    // 1.5 s for the pack and 0.5 s for the event, with room for the process itself.
    EXPECT_LT(took, std::chrono::milliseconds(3000)) << port;

    // Brief and endturn are checked for status and output only; the time limit above covers ground
    // alone.
    auto b = run_mcp({"brief"}, e);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.out, std::string(kGuidance) + "\n");
    auto t = run_mcp({"endturn"}, e);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out, "");
  }
}

}  // namespace
}  // namespace zindo::mcp
