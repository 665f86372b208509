// The graph's tenancy rows for the local person: the organisation, team and role mirrored
// from the identity service after sign-in (see also KnowledgeGraph::primary_membership).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/result.hpp"
#include "kg/lib.hpp"

namespace zindo::kg {

struct TeamRef {
  std::string id;  // UUID text
  std::string name;
};

// Upserts kg_org, then kg_team when a team is given, then the person's kg_membership row
// (one per person and organisation; no team clears an earlier one). Statements run one by
// one; the first failure ends it.
core::Result<void> mirror_membership(const KnowledgeGraph& kg, const std::string& person_id,
                                     const std::string& org_id, const std::string& org_name,
                                     const std::optional<TeamRef>& team, const std::string& role);

}  // namespace zindo::kg
