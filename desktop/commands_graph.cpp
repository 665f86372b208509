// The graph commands: the local engine's start, stop and status, the agents' MCP
// configuration, the views and reports of a graph, the brief and membership mirroring.
// Every graph-reading body runs on the blocking pool; a key absent or null is "zindo-local".
#include "desktop/command_bodies.hpp"
#include "desktop/graph.hpp"
#include "kg/requests.hpp"

namespace zindo::desktop::bodies {
namespace {

using core::OrderedJson;

core::Result<std::string> key_arg(Call& c) {
  auto key = ZTRY(c.arg<std::optional<std::string>>("kgUrl"));
  return key.value_or(std::string(graph::kLocalKey));
}

template <class T>
OrderedJson list_json(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& i : items) out.push_back(kg::to_json(i));
  return out;
}

}  // namespace

asio::awaitable<Reply> graph_up(Call& c) {
  auto r = co_await c.app.runtime.blocking([] { return graph::up(); });
  if (!r) co_return std::unexpected(std::move(r).error());
  c.app.runtime.spawn(graph::ensure_telemetry_schema(std::nullopt));
  co_return OrderedJson(nullptr);
}

Reply graph_down(Call&) {
  ZTRY(graph::down());
  return OrderedJson(nullptr);
}

Reply graph_status(Call& c) {
  auto key = ZTRY(c.arg<std::optional<std::string>>("kgUrl"));
  return graph::to_json(graph::status(key));
}

Reply graph_mcp_config(Call& c) {
  auto key = ZTRY(c.arg<std::optional<std::string>>("kgUrl"));
  return graph::to_json(graph::mcp_config(key));
}

Reply graph_overview(Call& c) {
  auto ws = ZTRY(c.arg<std::optional<std::string>>("workspaceId"));
  auto key = ZTRY(key_arg(c));
  OrderedJson out = OrderedJson::object();
  out["stats"] = kg::to_json(ZTRY(graph::overview(key, ws)));
  return out;
}

Reply graph_node_neighbors(Call& c) {
  auto id = ZTRY(c.arg<std::string>("nodeId"));
  auto key = ZTRY(key_arg(c));
  return list_json(ZTRY(graph::node_neighbors(key, id)));
}

Reply graph_list_nodes(Call& c) {
  auto ws = ZTRY(c.arg<std::optional<std::string>>("workspaceId"));
  auto kind = ZTRY(c.arg<std::optional<std::string>>("kind"));
  auto query = ZTRY(c.arg<std::optional<std::string>>("query"));
  auto limit = ZTRY(c.arg<std::optional<std::int64_t>>("limit"));
  auto key = ZTRY(key_arg(c));
  return list_json(
      ZTRY(graph::list_nodes(key, ws, kind, query, limit.value_or(kg::kListDefaultLimit))));
}

Reply graph_subgraph(Call& c) {
  auto ws = ZTRY(c.arg<std::optional<std::string>>("workspaceId"));
  auto limit = ZTRY(c.arg<std::optional<std::int64_t>>("limit"));
  auto key = ZTRY(key_arg(c));
  return kg::to_json(ZTRY(graph::subgraph(key, ws, limit.value_or(kg::kSubgraphDefaultLimit))));
}

Reply graph_mirror_membership(Call& c) {
  auto org_id = ZTRY(c.arg<std::string>("orgId"));
  auto org_name = ZTRY(c.arg<std::string>("orgName"));
  auto team_id = ZTRY(c.arg<std::optional<std::string>>("teamId"));
  auto team_name = ZTRY(c.arg<std::optional<std::string>>("teamName"));
  auto role = ZTRY(c.arg<std::string>("role"));
  auto identity = ZTRY(ZTRY(c.state().manager()).get_or_create_identity());
  auto org = kg::args::parse_uuid(org_id);
  if (!org) return core::fail("UUID parsing failed: " + org.error().message);
  std::optional<graph::Team> team;
  if (team_id && team_name) {
    auto t = kg::args::parse_uuid(*team_id);
    if (!t) return core::fail("UUID parsing failed: " + t.error().message);
    team = graph::Team{*t, *team_name};
  }
  return OrderedJson(graph::mirror_membership(identity.id, *org, org_name, team, role));
}

Reply graph_recall(Call& c) {
  auto ws = ZTRY(c.arg<std::optional<std::string>>("workspaceId"));
  auto days = ZTRY(c.arg<std::optional<std::int64_t>>("days"));
  auto key = ZTRY(key_arg(c));
  return kg::to_json(ZTRY(graph::recall(key, ws, days)));
}

Reply graph_insights(Call& c) {
  auto days = ZTRY(c.arg<std::int64_t>("days"));
  auto key = ZTRY(key_arg(c));
  return kg::to_json(ZTRY(graph::insights(key, days)));
}

Reply graph_brief(Call& c) {
  auto ws = ZTRY(c.arg<std::string>("workspaceId"));
  auto key = ZTRY(key_arg(c));
  return OrderedJson(ZTRY(graph::brief(key, ws)));
}

}  // namespace zindo::desktop::bodies
