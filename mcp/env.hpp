// The environment zindo-mcp reads: every ZINDO_ variable with its legacy KESTOMAR_ twin, and
// the completion of a tool call's arguments with the identity of the pane that started it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "kg/requests.hpp"

namespace zindo::mcp {

// The variable's value when set, valid UTF-8 and not empty (not trimmed); else, for a name
// beginning "ZINDO_", the same for its "KESTOMAR_" twin.
std::optional<std::string> var(std::string_view name);

// Fills absent identity members of an arguments object from the environment: workspace_id
// ("global" whenever scope is "global"), agent_id (agent name, else pane id), org_id,
// team_id, person_id, person_name, repo_key, repo_name. Present members, even null, stay.
// Anything but an object is left alone.
void apply_identity_defaults(kg::ArgValue& arguments);
void apply_identity_defaults(core::Json& arguments);

}  // namespace zindo::mcp
