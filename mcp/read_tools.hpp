// The reading and ageing tools of the graph (kg.query, kg.about_file, kg.related,
// kg.forget, kg.compact_candidates, kg.compact, kg.restore): each reads its arguments, runs
// the store operation and words the plain-text reply the agent reads. Empty results and
// references that match nothing are successes with their own wording.
#pragma once

#include <string>
#include <vector>

#include "kg/recall.hpp"
#include "mcp/tools.hpp"

namespace zindo::mcp {

core::Result<ToolReply> query_tool(const kg::KnowledgeGraph& kg, const kg::ArgValue& args);
core::Result<ToolReply> about_file_tool(const kg::KnowledgeGraph& kg, const kg::ArgValue& args);
core::Result<ToolReply> related_tool(const kg::KnowledgeGraph& kg, const kg::ArgValue& args);
core::Result<ToolReply> forget_tool(const kg::KnowledgeGraph& kg, const kg::ArgValue& args);
core::Result<ToolReply> compact_candidates_tool(const kg::KnowledgeGraph& kg,
                                                const kg::ArgValue& args);
core::Result<ToolReply> compact_tool(const kg::KnowledgeGraph& kg, const kg::ArgValue& args);
core::Result<ToolReply> restore_tool(const kg::KnowledgeGraph& kg, const kg::ArgValue& args);

// One kg.query line per node: "[Kind] label — body (id)" and, when it has any, a second line
// "    ↳ " with up to 7 details (creator, ship stamp, then the links that matter).
std::vector<std::string> query_reply_lines(const std::vector<kg::KgNode>& nodes,
                                           const std::vector<kg::NodeLink>& links);

}  // namespace zindo::mcp
