// The eleven kg.* tools: the fixed answers to "initialize" and "tools/list" (the catalogue
// with every description and input schema), and `tools_call`, which reads a call's
// arguments into the tool's request record, runs the graph operation and renders the plain
// text the agent reads. Every failure is one message text.
//
// Each tool is one entry of the catalogue in tools.cpp: its name, handler, whether it only
// reads, its description and input schema.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "kg/lib.hpp"
#include "kg/requests.hpp"

namespace zindo::mcp {

inline constexpr std::string_view kServerName = "zindo-graph";
inline constexpr std::string_view kServerVersion = "0.7.50";
inline constexpr std::string_view kProtocolVersion = "2024-11-05";

// The answer of a tool: its text and the count recorded as the event's node count.
struct ToolReply {
  std::string text;
  int32_t count = 0;
};

using ToolHandler = core::Result<ToolReply> (*)(const kg::KnowledgeGraph& kg,
                                                const kg::ArgValue& arguments);

// Whatever the client offers, the same result: no negotiation.
core::Json initialize(const core::Json& params);
// The catalogue; objects serialise with keys in byte order.
core::Json tools_list();

// The handler of `name` (exact, case-sensitive), or null.
ToolHandler find_tool(std::string_view name);

// Whether `name` is a tool that only reads the graph (its event is logged as a read).
bool is_read_tool(std::string_view name);

// Runs one tool; "unknown tool: <name>" for a name without a handler.
core::Result<ToolReply> tools_call(const kg::KnowledgeGraph& kg, std::string_view name,
                                   const core::Json& arguments);

}  // namespace zindo::mcp
