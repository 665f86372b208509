// Grounding: the hooks through which the agents reach the knowledge graph. Claude Code runs
// zindo-mcp `ground` on every submitted prompt and `endturn` when a turn ends; Codex also
// runs `brief` at session start. OpenCode gets zindo-mcp as the MCP server "zindo-graph"
// and a plug-in that does the same three things from inside OpenCode. The grounding groups
// share the event arrays with the lifecycle hooks and are told apart by their own marker.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "desktop/hooks.hpp"

namespace zindo::desktop::hooks {

inline constexpr std::string_view kGroundMarker = "zindo-graph-grounding";
inline constexpr std::string_view kLegacyGroundMarker = "kestomar-graph-grounding";
inline constexpr std::string_view kMcpNotFound =
    "zindo-mcp binary not found \u2014 grounding hook not installed";
// The program is there, but the graph it would reach has no address yet.
inline constexpr std::string_view kGraphNotSetUp =
    "the graph is not set up \u2014 grounding hook not installed";
inline constexpr std::string_view kOpencodeSchema = "https://opencode.ai/config.json";

// The hook command that runs `program` with `subcommand`, the graph URL `url` (empty for the
// local graph) standing in for ZINDO_KG_URL when the agent's environment has none.
std::string ground_command(std::string_view program, std::string_view url,
                           std::string_view subcommand);

bool group_is_ground(const core::Json& group);
// Replaces the grounding group of `event` in `root` by one running `command`.
void set_ground_group(core::Json& root, std::string_view event, const std::string& command);
core::Result<> remove_ground_groups(const Places& places, const fs::path& path,
                                    const std::vector<std::string>& events);

core::Result<> install_ground(const Places& places, std::string_view program, std::string_view url);
core::Result<> install_ground_codex(const Places& places, std::string_view program,
                                    std::string_view url);

fs::path opencode_config_path(const Places& places);
fs::path opencode_plugin_path(const Places& places);
fs::path legacy_opencode_plugin_path(const Places& places);
std::string opencode_plugin_text(std::string_view program, std::string_view url);
core::Result<> install_graph_opencode(const Places& places, std::string_view program,
                                      std::string_view url);
void uninstall_graph_opencode(const Places& places);

// Switches grounding on (with the zindo-mcp path and graph URL) or off. Switching on fails
// only when Claude Code's settings cannot be written; Codex and OpenCode failures are logged.
core::Result<> enable_grounding(const Places& places, std::string_view program,
                                std::string_view url);
core::Result<> disable_grounding(const Places& places);

}  // namespace zindo::desktop::hooks
