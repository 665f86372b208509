// Facts about the work around the graph, written by the desktop: shipped outcomes (a merged
// pull request), stamped onto the live Decisions about the files they changed, and samples
// of an account's spend, a sample that repeats the last amount of its source being skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "kg/lib.hpp"

namespace zindo::kg {

struct OutcomeReq {
  std::string kind;  // "merged_pr"
  std::string ref_id;
  std::optional<std::string> title;
  std::optional<std::string> workspace_id;
  std::vector<std::string> files;  // repository-relative paths
};

struct UsageSnapshot {
  int64_t used_minor = 0;
  std::optional<int64_t> limit_minor;
  std::string currency;
  int32_t exponent = 2;
};

// "title · ref" when the title is not empty, else the ref alone.
std::string shipped_stamp(const std::optional<std::string>& title, const std::string& ref_id);

// Inserts the outcome once per (kind, ref_id): true when this call inserted it, in which
// case the Decisions about its files are stamped (a failed stamping is only logged).
core::Result<bool> record_outcome(const KnowledgeGraph& kg, const OutcomeReq& req);
// Sets shipped_in, where it is still empty, on every live, not superseded Decision that is
// ABOUT the File node of one of `paths`.
core::Result<void> stamp_shipped(const KnowledgeGraph& kg, const std::string& stamp,
                                 const std::vector<std::string>& paths);
// Stores the sample unless the source's newest sample has the same used amount; logs its
// own failure.
void record_usage_snapshot(const KnowledgeGraph& kg, const std::string& source,
                           const UsageSnapshot& snapshot);

}  // namespace zindo::kg
