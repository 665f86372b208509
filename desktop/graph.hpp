// The desktop's graph handles: one cached `KnowledgeGraph` per graph key ("zindo-local", or
// empty, for the local engine; otherwise a PostgreSQL URL), and the person's organisation
// and team as the local graph records them.
#pragma once

#include <optional>
#include <string>

#include <asio.hpp>

#include "core/result.hpp"
#include "desktop/runtime.hpp"
#include "kg/lib.hpp"

namespace zindo::desktop::graph {

struct Membership {
  std::string org_id;
  std::optional<std::string> team_id;
};

// The cached handle of the graph that `key` names ("zindo-local": the local engine). The
// first use for a URL makes a lazily connecting handle; no connection is opened here.
core::Result<kg::KnowledgeGraph> kg(const std::string& key);

// The person's oldest membership in the local graph; none on any failure, and after 400 ms.
asio::awaitable<std::optional<Membership>> primary_membership(Runtime& runtime,
                                                              std::string person_id);

}  // namespace zindo::desktop::graph
