#include "mcp/tools.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "kg/write.hpp"
#include "mcp/read_tools.hpp"

namespace zindo::mcp {
namespace {

using core::Json;
using core::Result;

// ---- the handlers ----

std::string written_text(std::string_view status, const kg::KgNode& node) {
  return fmt::format("{}. id={} label=\"{}\"", status, node.id, node.label);
}

Result<ToolReply> write_decision_tool(const kg::KnowledgeGraph& kg, const kg::ArgValue& args) {
  auto req = ZTRY(kg::WriteDecisionReq::read(args));
  auto w = ZTRY(kg::write_decision(kg, req));
  return ToolReply{
      written_text(w.updated ? "Decision updated (same title)" : "Decision recorded", w.node), 1};
}

Result<ToolReply> record_attempt_tool(const kg::KnowledgeGraph& kg, const kg::ArgValue& args) {
  auto req = ZTRY(kg::RecordAttemptReq::read(args));
  auto w = ZTRY(kg::record_attempt(kg, req));
  return ToolReply{written_text("Attempt recorded", w.node), 1};
}

Result<ToolReply> remember_tool(const kg::KnowledgeGraph& kg, const kg::ArgValue& args) {
  auto req = ZTRY(kg::RememberReq::read(args));
  auto w = ZTRY(kg::remember(kg, req));
  return ToolReply{written_text(w.updated ? "Updated (same title)" : "Noted", w.node), 1};
}

std::string no_match_text(std::string_view reference) {
  return fmt::format(
      "No node matched \"{}\" — nothing linked. Try kg.query to find the exact label.", reference);
}

Result<ToolReply> link_tool(const kg::KnowledgeGraph& kg, const kg::ArgValue& args) {
  auto req = ZTRY(kg::read_link_request(args));
  std::string edge_type;
  if (auto* by_ref = std::get_if<kg::LinkByRefReq>(&req)) {
    auto from = ZTRY(kg::resolve_ref(kg, by_ref->from, {}));
    auto to = ZTRY(kg::resolve_ref(kg, by_ref->to, {}));
    if (!from) return ToolReply{no_match_text(by_ref->from), 1};
    if (!to) return ToolReply{no_match_text(by_ref->to), 1};
    ZTRY(kg::link(kg, *from, *to, by_ref->edge_type));
    edge_type = by_ref->edge_type;
  } else {
    auto& by_id = std::get<kg::LinkReq>(req);
    ZTRY(kg::link(kg, by_id.from_node_id, by_id.to_node_id, by_id.edge_type));
    edge_type = by_id.edge_type;
  }
  return ToolReply{fmt::format("Linked ({}).", edge_type), 1};
}

// ---- the catalogue ----

// One input-schema property.
class Prop {
 public:
  explicit Prop(const char* type, const char* description = nullptr) {
    j_["type"] = type;
    if (description) j_["description"] = description;
  }
  Prop& items() {
    j_["items"] = Json{{"type", "string"}};
    return *this;
  }
  Prop& format(const char* f) {
    j_["format"] = f;
    return *this;
  }
  Prop& choices(std::initializer_list<const char*> values) {
    Json list = Json::array();
    for (const char* v : values) list.push_back(v);
    j_["enum"] = std::move(list);
    return *this;
  }
  Prop& fallback(Json value) {
    j_["default"] = std::move(value);
    return *this;
  }
  Prop& maximum(int value) {
    j_["maximum"] = value;
    return *this;
  }
  const Json& json() const { return j_; }

 private:
  Json j_ = Json::object();
};

using Names = std::vector<const char*>;

enum class Access : bool { Writes, Reads };

// A tool: its name, handler and whether it only reads (its event is logged as a read), then
// what the catalogue says of it.
struct ToolSpec {
  const char* name;
  ToolHandler handler;
  Access access;
  const char* description;
  std::vector<std::pair<const char*, Prop>> properties;
  std::optional<Names> required;  // kg.compact_candidates has no "required" key at all
};

// The eleven tools in catalogue order. Their wording is addressed to the agents and is part
// of the product: change it only on purpose.
const std::vector<ToolSpec>& catalogue() {
  static const std::vector<ToolSpec> tools = {
      {"kg.write_decision",
       write_decision_tool,
       Access::Writes,
       "Record a design or architectural decision in the shared knowledge graph. Call this every "
       "time you settle a non-trivial choice (a library, a pattern, an API shape, a trade-off) so "
       "the next agent doesn't re-litigate it. Include the reasoning and what you rejected. ALWAYS "
       "pass `files` with the paths the decision governs — that's what makes it discoverable when "
       "someone later works on that code. One note per title: writing a label that already exists "
       "UPDATES that decision in place, so re-use the same title to keep a decision current, and "
       "pass `supersedes` only when replacing a differently-titled decision. Inside the body you "
       "can write [[another note's title]] to link it.",
       {
           {"label", Prop("string",
                          "Short title for the decision. Titles are identity: the same title "
                          "updates the existing decision instead of creating a duplicate.")},
           {"body", Prop("string",
                         "Full description, rationale, and trade-offs. [[Wikilinks]] to other "
                         "notes' titles are resolved into links automatically.")},
           {"files",
            Prop("array", "File paths this decision governs — linked automatically (ABOUT edges)")
                .items()},
           {"relates_to", Prop("array",
                               "Labels (or fragments) of existing nodes this connects to — "
                               "resolved and linked automatically (RELATES_TO)")
                              .items()},
           {"supersedes", Prop("string",
                               "UUID or label fragment of an older, differently-titled decision "
                               "this replaces; the old one stops surfacing in queries")},
           {"scope", Prop("string",
                          "'global' if this decision applies across every workspace (a durable "
                          "design principle, naming convention, or stack choice) rather than being "
                          "specific to the current branch/workspace")
                         .choices({"workspace", "global"})
                         .fallback("workspace")},
           {"workspace_id",
            Prop("string",
                 "ID of the workspace making this decision (ignored when scope is 'global')")},
           {"agent_id", Prop("string", "ID of the agent making this decision")},
       },
       Names{"label", "body"}},
      {"kg.record_attempt",
       record_attempt_tool,
       Access::Writes,
       "Log an approach you tried and how it turned out. Call this whenever something fails or "
       "only partly works, so no other agent burns time repeating it. Say what you tried, why it "
       "failed, and what you learned — the notes are fully searchable. Pass `files` for the code "
       "involved and `relates_to` for the decision it was in service of.",
       {
           {"label", Prop("string", "Short description of what was attempted")},
           {"outcome", Prop("string").choices({"success", "failure", "partial"})},
           {"notes", Prop("string", "What happened, why it failed, what was learned")},
           {"files",
            Prop("array", "File paths involved — linked automatically (ABOUT edges)").items()},
           {"relates_to",
            Prop(
                "array",
                "Labels of related nodes, e.g. the Decision being attempted — linked automatically")
                .items()},
           {"workspace_id", Prop("string")},
           {"agent_id", Prop("string")},
       },
       Names{"label", "outcome"}},
      {"kg.query",
       query_tool,
       Access::Reads,
       "Search the shared knowledge graph. Use this before starting work to check what is already "
       "known. Hybrid full-text + semantic search; results are relevance-ranked, scoped to your "
       "workspace + global knowledge, hide superseded and forgotten knowledge, and come back with "
       "their connections (which files they concern, what they relate to, whether a decision "
       "shipped).",
       {
           {"query", Prop("string", "Natural language search query")},
           {"limit", Prop("integer").fallback(10).maximum(50)},
           {"kind",
            Prop("string", "Filter by node kind: Decision, Attempt, Note, Interface, File")},
           {"scope", Prop("string", "'all' searches every workspace instead of just yours + global")
                         .choices({"workspace", "all"})
                         .fallback("workspace")},
           {"include_superseded",
            Prop("boolean", "Also return decisions that have been superseded").fallback(false)},
       },
       Names{"query"}},
      {"kg.about_file",
       about_file_tool,
       Access::Reads,
       "Everything the graph knows about one file: every decision, failed attempt, and note "
       "recorded about it. Call this before making significant changes to a file — it's the "
       "fastest way to inherit its history.",
       {
           {"file_path", Prop("string", "Path to the file (relative or absolute; suffix-matched)")},
       },
       Names{"file_path"}},
      {"kg.related",
       related_tool,
       Access::Reads,
       "Find nodes related to a given node by traversing edges in the knowledge graph. Use this to "
       "expand from a decision, attempt, note, or file to everything connected to it.",
       {
           {"node_id", Prop("string", "Starting node ID").format("uuid")},
           {"edge_type",
            Prop("string", "Filter traversal to this edge type: ABOUT, RELATES_TO, SUPERSEDES")},
           {"depth", Prop("integer").fallback(2).maximum(5)},
       },
       Names{"node_id"}},
      {"kg.remember",
       remember_tool,
       Access::Writes,
       "Store a piece of knowledge worth keeping that isn't a decision or a failed attempt: a "
       "convention, a gotcha, an invariant, a domain fact, an API contract, a person's stated "
       "preference. This is what turns the graph into a knowledge base the whole team's agents can "
       "draw on. One note per title: re-using an existing title UPDATES that note in place — the "
       "natural way to keep a fact current. To CORRECT a differently-titled note, pass "
       "`supersedes` with the old one's label. Inside the body you can write [[another note's "
       "title]] to link it.",
       {
           {"label", Prop("string",
                          "Short title for the note. Titles are identity: the same title updates "
                          "the existing note instead of creating a duplicate.")},
           {"body", Prop("string",
                         "The knowledge itself, in full. [[Wikilinks]] to other notes' titles are "
                         "resolved into links automatically.")},
           {"kind",
            Prop("string", "Node kind, default Note. Use Interface for an API/type contract.")},
           {"files",
            Prop("array", "File paths this knowledge concerns — linked automatically (ABOUT edges)")
                .items()},
           {"relates_to",
            Prop("array", "Labels of existing nodes this connects to — linked automatically")
                .items()},
           {"supersedes",
            Prop("string",
                 "UUID or label fragment of an earlier, differently-titled note/interface this "
                 "corrects or replaces; the old one stops surfacing in queries (SUPERSEDES)")},
           {"scope",
            Prop(
                "string",
                "'global' if this is a durable cross-cutting fact (a team-wide convention, gotcha, "
                "or invariant) rather than something specific to the current branch/workspace")
                .choices({"workspace", "global"})
                .fallback("workspace")},
           {"workspace_id",
            Prop("string",
                 "ID of the workspace this note belongs to (ignored when scope is 'global')")},
           {"agent_id", Prop("string")},
       },
       Names{"label", "body"}},
      {"kg.forget",
       forget_tool,
       Access::Writes,
       "Archive knowledge that turned out to be wrong or obsolete — it stops surfacing everywhere "
       "(queries, briefs, grounding), with your reason kept for the audit trail. Use this when "
       "there's no replacement to record; when there IS a replacement, prefer writing it with "
       "`supersedes` instead.",
       {
           {"ref", Prop("string", "UUID or label fragment of the decision/attempt/note to forget")},
           {"reason", Prop("string", "Why it's wrong or obsolete")},
       },
       Names{"ref"}},
      {"kg.compact_candidates",
       compact_candidates_tool,
       Access::Reads,
       "List old, long knowledge worth summarizing, biggest first, with the full text of each. "
       "Nothing is changed by calling this — you read a candidate, write a much shorter version "
       "that keeps the technical decisions and the outcome, and send it back with kg.compact. The "
       "original is kept and can be restored, so a summary that loses something is recoverable. "
       "Only knowledge that is still live and has never been compacted is offered.",
       {
           {"limit", Prop("integer",
                          "How many candidates to return. Summarizing well takes attention — take "
                          "a few, not all of them.")
                         .fallback(3)
                         .maximum(20)},
       },
       std::nullopt},
      {"kg.compact",
       compact_tool,
       Access::Writes,
       "Replace a node's body with your summary, keeping the original so it can be restored. The "
       "summary must keep what a future reader needs — the decision, why, what was rejected, how "
       "it turned out — and drop the retelling. It has to be at most three quarters the length of "
       "what it replaces, and should aim far shorter; a summary that saves almost nothing is "
       "refused. This is for knowledge that is still true but overlong, not for knowledge that is "
       "wrong: use kg.forget for that.",
       {
           {"ref", Prop("string", "UUID or label fragment of the node to compact")},
           {"summary", Prop("string", "The shorter body to store in its place")},
       },
       Names{"ref", "summary"}},
      {"kg.restore",
       restore_tool,
       Access::Writes,
       "Put back the text a compaction replaced, one level at a time. Use this the moment a "
       "compacted note reads as if something load-bearing was dropped — the original is kept "
       "precisely so that is a recoverable mistake rather than a permanent one.",
       {
           {"ref", Prop("string", "UUID or label fragment of the node to restore")},
       },
       Names{"ref"}},
      {"kg.link",
       link_tool,
       Access::Writes,
       "Draw an association between two existing nodes. Both endpoints accept a node UUID or a "
       "label fragment (resolved to the newest match) — no ID lookup needed. Prefer the "
       "`files`/`relates_to` parameters and [[wikilinks]] on the write tools; use kg.link for "
       "connections you notice after the fact.",
       {
           {"from", Prop("string", "Source node: UUID or label fragment")},
           {"to", Prop("string", "Target node: UUID or label fragment")},
           {"edge_type", Prop("string",
                              "RELATES_TO: associated ideas. ABOUT: knowledge → file. SUPERSEDES: "
                              "newer knowledge replaces older.")
                             .choices({"RELATES_TO", "ABOUT", "SUPERSEDES"})},
       },
       Names{"from", "to", "edge_type"}},
  };
  return tools;
}

Json tool_json(const ToolSpec& t) {
  Json properties = Json::object();
  for (const auto& [name, prop] : t.properties) properties[name] = prop.json();
  Json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (t.required) {
    Json req = Json::array();
    for (const char* r : *t.required) req.push_back(r);
    schema["required"] = std::move(req);
  }
  return Json{{"name", t.name}, {"description", t.description}, {"inputSchema", std::move(schema)}};
}

const ToolSpec* find_spec(std::string_view name) {
  for (const auto& t : catalogue()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace

ToolHandler find_tool(std::string_view name) {
  const ToolSpec* t = find_spec(name);
  return t ? t->handler : nullptr;
}

bool is_read_tool(std::string_view name) {
  const ToolSpec* t = find_spec(name);
  return t && t->access == Access::Reads;
}

Result<ToolReply> tools_call(const kg::KnowledgeGraph& kg, std::string_view name,
                             const Json& arguments) {
  ToolHandler handler = find_tool(name);
  if (!handler) return core::fail(fmt::format("unknown tool: {}", name));
  return handler(kg, kg::ArgValue::from_json(arguments));
}

Json initialize(const Json&) {
  return Json{{"protocolVersion", kProtocolVersion},
              {"capabilities", Json{{"tools", Json::object()}}},
              {"serverInfo", Json{{"name", kServerName}, {"version", kServerVersion}}}};
}

Json tools_list() {
  Json tools = Json::array();
  for (const auto& t : catalogue()) tools.push_back(tool_json(t));
  return Json{{"tools", std::move(tools)}};
}

}  // namespace zindo::mcp
