// The merge queue's two driving operations: the tick, which advances the queue by one step
// on its head (drop it when gone, merged or closed; say why it waits; update its branch;
// merge it), and the inspection, which shows every queued pull request's live state on
// GitHub with the files in conflict where a local clone is known. The queue itself lives in
// the PR watch state (pr_watch.hpp); both block while their requests run.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "desktop/github.hpp"
#include "desktop/pr_watch.hpp"

namespace zindo::desktop::pr_queue {

// A pull request's mergeability as GitHub reports it.
struct PrMeta {
  std::optional<bool> mergeable;
  std::string mergeable_state = "unknown";
  std::string base_ref, head_ref;
};
core::Result<PrMeta> pr_meta(const std::string& owner_repo, std::uint64_t number);

struct MergeQueueItemDetail {
  pr_watch::MergeQueueItem item;
  std::optional<bool> mergeable;
  std::string mergeable_state = "unknown";
  std::vector<github::CheckRun> checks;
  std::vector<github::PrApproval> approvals;
  std::vector<std::string> conflict_files;
  std::string base_ref, head_ref;
  core::OrderedJson to_json() const;
};

// One step on the head; answers the queue after it. Only a failed save is an error.
core::Result<std::vector<pr_watch::MergeQueueItem>> tick();

// Every queued pull request with its live state; `repo_paths` maps "owner/repo" to a local
// clone, where the files of a conflicting pull request are looked up. Never fails.
std::vector<MergeQueueItemDetail> inspect(const std::map<std::string, std::string>& repo_paths);

}  // namespace zindo::desktop::pr_queue
