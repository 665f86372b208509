// The graph commands: the local engine's start, stop and status, the agents' MCP
// configuration, the views and reports of a graph, the brief and membership mirroring.
// Every graph-reading body runs on the blocking pool; a key absent or null is "zindo-local".
#include "desktop/command_bodies.hpp"
#include "desktop/graph.hpp"
#include "kg/requests.hpp"

namespace zindo::desktop::bodies {
namespace {

using core::OrderedJson;

// The graph a command names ("kgUrl"), the local one when none is given.
std::string graph_key(const std::optional<std::string>& kg_url) {
  // The default applies to an absent key alone; an empty string that was given is passed on as it
  // is.
  return kg_url.value_or(std::string(graph::kLocalKey));
}

// Picks kg::to_json by the element type and keeps the order. An empty list becomes [], not null.
template <class T>
OrderedJson list_json(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& i : items) out.push_back(kg::to_json(i));
  return out;
}

}  // namespace

asio::awaitable<Reply> graph_up(Call& c) {
  // The start runs on the blocking pool, and its result decides whether the steps below happen at
  // all.
  auto r = co_await c.app.runtime.blocking([] { return graph::up(); });
  if (!r) co_return std::unexpected(std::move(r).error());
  // Spawned, not awaited: the command answers without waiting for the schema, and a failure there
  // does not reach the caller.
  c.app.runtime.spawn(graph::ensure_telemetry_schema(std::nullopt));
  co_return OrderedJson(nullptr);
}

Reply graph_down(Call&) {
  ZTRY(graph::down());
  return OrderedJson(nullptr);
}

// The optional key goes on as it came, without graph_key(), so status() itself sees whether one
// was given. graph_mcp_config does the same.
Reply graph_status(Call&, args::graph_status& a) {
  auto key = a.kgUrl;
  return graph::to_json(graph::status(key));
}

Reply graph_mcp_config(Call&, args::graph_mcp_config& a) {
  auto key = a.kgUrl;
  return graph::to_json(graph::mcp_config(key));
}

Reply graph_overview(Call&, args::graph_overview& a) {
  auto ws = a.workspaceId;
  auto key = graph_key(a.kgUrl);
  OrderedJson out = OrderedJson::object();
  // The figures sit under "stats" in an object instead of being the answer themselves.
  out["stats"] = kg::to_json(ZTRY(graph::overview(key, ws)));
  return out;
}

Reply graph_node_neighbors(Call&, args::graph_node_neighbors& a) {
  auto id = a.nodeId;
  auto key = graph_key(a.kgUrl);
  return list_json(ZTRY(graph::node_neighbors(key, id)));
}

Reply graph_list_nodes(Call&, args::graph_list_nodes& a) {
  auto ws = a.workspaceId;
  auto kind = a.kind;
  auto query = a.query;
  auto limit = a.limit;
  auto key = graph_key(a.kgUrl);
  // The default limit stands in for an absent one; a given limit, zero included, is passed through
  // unchanged.
  return list_json(
      ZTRY(graph::list_nodes(key, ws, kind, query, limit.value_or(kg::kListDefaultLimit))));
}

Reply graph_subgraph(Call&, args::graph_subgraph& a) {
  auto ws = a.workspaceId;
  auto limit = a.limit;
  auto key = graph_key(a.kgUrl);
  return kg::to_json(ZTRY(graph::subgraph(key, ws, limit.value_or(kg::kSubgraphDefaultLimit))));
}

Reply graph_mirror_membership(Call& c, args::graph_mirror_membership& a) {
  auto org_id = a.orgId;
  auto org_name = a.orgName;
  auto team_id = a.teamId;
  auto team_name = a.teamName;
  auto role = a.role;
  // The inner ZTRY gets the manager, the outer one the identity. If either fails, the command ends
  // before the ids are parsed.
  auto identity = ZTRY(ZTRY(c.state().manager()).get_or_create_identity());
  auto org = kg::args::parse_uuid(org_id);
  if (!org) return core::fail("UUID parsing failed: " + org.error().message);
  std::optional<graph::Team> team;
  // A team needs both its id and its name. With just one of them the membership is mirrored
  // without a team, and a lone id is not even parsed.
  if (team_id && team_name) {
    auto t = kg::args::parse_uuid(*team_id);
    if (!t) return core::fail("UUID parsing failed: " + t.error().message);
    team = graph::Team{*t, *team_name};
  }
  // The outcome of the mirroring is itself the answer; errors come from the steps above.
  return OrderedJson(graph::mirror_membership(identity.id, *org, org_name, team, role));
}

Reply graph_recall(Call&, args::graph_recall& a) {
  auto ws = a.workspaceId;
  auto days = a.days;
  auto key = graph_key(a.kgUrl);
  return kg::to_json(ZTRY(graph::recall(key, ws, days)));
}

Reply graph_insights(Call&, args::graph_insights& a) {
  auto days = a.days;
  auto key = graph_key(a.kgUrl);
  return kg::to_json(ZTRY(graph::insights(key, days)));
}

// The brief is answered as one JSON value, while a failure to build it becomes the error text.
Reply graph_brief(Call&, args::graph_brief& a) {
  auto ws = a.workspaceId;
  auto key = graph_key(a.kgUrl);
  return OrderedJson(ZTRY(graph::brief(key, ws)));
}

}  // namespace zindo::desktop::bodies
