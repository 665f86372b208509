// The desktop's way into knowledge graphs: one cached handle per database URL for the whole
// process (`kg`), the bounded login probe, what the agents' MCP configuration is told, and
// the graph operations behind the front end's graph commands (views, membership, recall and
// insights, the brief), the background writers (outcomes, usage samples) and the automatic
// backup of the local graph. The local engine itself is desktop/graph_engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "desktop/graph_engine.hpp"
#include "desktop/runtime.hpp"
#include "kg/insights.hpp"
#include "kg/lib.hpp"
#include "kg/model.hpp"
#include "kg/outcomes.hpp"
#include "kg/views.hpp"

namespace zindo::desktop::graph {

// The cached handle of the graph `key` names ("zindo-local": the local engine). Opens no
// connection; every local key shares one entry.
core::Result<kg::KnowledgeGraph> kg(const std::string& key);
// How many distinct URLs the cache holds.
std::size_t cached_graphs();

// A login and the schema-version query on `url` within 2 s, on a pool of its own.
core::Result<void> verify_connection(const std::string& url);
bool db_authenticated(const std::string& url);

struct McpConfig {
  std::optional<std::string> mcp_path;
  std::string kg_url;  // empty for a local key: zindo-mcp reads runtime-url itself
};
McpConfig mcp_config(const std::optional<std::string>& key);
core::OrderedJson to_json(const McpConfig& c);
// zindo-mcp beside this program, else on PATH (which), else in ~/.local/bin.
std::optional<std::string> find_mcp_binary();

// Checks the local graph's schema after a start: up to 5 attempts, 2 s apart; silent.
asio::awaitable<void> ensure_telemetry_schema(std::optional<std::string> key);

// Views.
core::Result<kg::GraphStats> overview(const std::string& key,
                                      const std::optional<std::string>& workspace_id);
core::Result<std::vector<kg::KgNeighbor>> node_neighbors(const std::string& key,
                                                         const std::string& node_id);
core::Result<std::vector<kg::KgNode>> list_nodes(const std::string& key,
                                                 const std::optional<std::string>& workspace_id,
                                                 const std::optional<std::string>& kind,
                                                 const std::optional<std::string>& query,
                                                 int64_t limit);
core::Result<kg::Subgraph> subgraph(const std::string& key,
                                    const std::optional<std::string>& workspace_id, int64_t limit);

// Recall report (days default 30) and insights over a window of days.
core::Result<kg::RecallReport> recall(const std::string& key,
                                      const std::optional<std::string>& workspace_id,
                                      std::optional<int64_t> days);
core::Result<kg::InsightsSummary> insights(const std::string& key, int64_t days);
// The workspace brief; fails only when the key cannot be resolved.
core::Result<std::string> brief(const std::string& key, const std::string& workspace_id);

// Membership of the local person in the local graph.
struct Membership {
  std::string org_id;
  std::optional<std::string> team_id;
};
struct Team {
  std::string id;
  std::string name;
};
// True when every row was written; false when the graph is unreachable or a statement fails.
bool mirror_membership(const std::string& person_id, const std::string& org_id,
                       const std::string& org_name, const std::optional<Team>& team,
                       const std::string& role);
// The person's first membership; none on any failure and after 400 ms.
asio::awaitable<std::optional<Membership>> primary_membership(Runtime& runtime,
                                                              std::string person_id);

// Fire-and-forget writers on the local graph; failures end in a log line or nothing.
void record_outcome(const kg::OutcomeReq& req);
void record_usage_snapshot(const std::string& source, const kg::UsageSnapshot& snapshot);

// The backup file (graph-backup.jsonl in the shared data directory) and its work file.
std::filesystem::path backup_path();
// One pass: export into the work file, then rename it over the backup; never fails.
void backup_once(const std::string& key);
// Backs the graph up 120 s after the call and then every 6 h, until the process ends.
void spawn_auto_backup(Runtime& runtime, std::string key);

}  // namespace zindo::desktop::graph
