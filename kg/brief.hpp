// The workspace brief: a plain-text summary of the standing knowledge of one workspace (its
// current decisions, its conventions and facts, and the approaches tried there that did not
// simply succeed), given to an agent when it starts. Never fails: a query that fails counts
// as one that found nothing, and no knowledge gives the empty text.
#pragma once

#include <string>
#include <string_view>

#include "kg/lib.hpp"

namespace zindo::kg {

std::string workspace_brief(const KnowledgeGraph& kg, std::string_view workspace_id);

}  // namespace zindo::kg
