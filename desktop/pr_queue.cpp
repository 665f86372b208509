/*
 * Drives the merge queue one decision at a time and gathers a live picture of what is queued. A
 * tick takes the head from pr_watch, asks GitHub about it and stores the outcome through
 * queue_apply_tick, whose returned queue becomes the answer. No lock is held across these calls,
 * so the queue may change while requests run; outcomes are therefore addressed by repository and
 * number, not by position. Inspection leaves the queue alone and shows a failed lookup as default
 * fields.
 */
#include "desktop/pr_queue.hpp"

#include <future>

#include "desktop/pr_checkout.hpp"

namespace zindo::desktop::pr_queue {

using core::Json;
using core::OrderedJson;
using pr_watch::MergeQueueItem;
using pr_watch::TickStatus;

namespace {

// Reads a nested string such as base.ref. A missing level or a value of another type gives "", so
// callers test for empty instead of handling an error.
std::string text_at(const Json& j, const char* outer, const char* inner) {
  if (!j.is_object()) return "";
  auto o = j.find(outer);
  if (o == j.end() || !o->is_object()) return "";
  auto i = o->find(inner);
  return i != o->end() && i->is_string() ? i->get<std::string>() : "";
}

using Queue = core::Result<std::vector<MergeQueueItem>>;

// Leaving out the note clears the stored one, because queue_apply_tick overwrites both fields:
// "checks_pending" after "blocked" with "checks failing" ends up with no note.
Queue set(const pr_watch::QueueHead& head, std::string status,
          std::optional<std::string> note = std::nullopt) {
  return pr_watch::queue_apply_tick(head.repo, head.number,
                                    TickStatus{std::move(status), std::move(note)});
}

Queue drop(const pr_watch::QueueHead& head) {
  return pr_watch::queue_apply_tick(head.repo, head.number, std::nullopt);
}

}  // namespace

core::Result<PrMeta> pr_meta(const std::string& owner_repo, std::uint64_t number) {
  Json pr = ZTRY(github::api_get("repos/" + owner_repo + "/pulls/" + std::to_string(number)));
  PrMeta m;
  if (pr.is_object()) {
    // GitHub sends null here while it is still working out mergeability; the field then stays
    // unset, which is different from false.
    if (auto it = pr.find("mergeable"); it != pr.end() && it->is_boolean())
      m.mergeable = it->get<bool>();
    if (auto it = pr.find("mergeable_state"); it != pr.end() && it->is_string())
      m.mergeable_state = it->get<std::string>();
  }
  m.base_ref = text_at(pr, "base", "ref");
  m.head_ref = text_at(pr, "head", "ref");
  return m;
}

OrderedJson MergeQueueItemDetail::to_json() const {
  OrderedJson j;
  j["item"] = item.to_json();
  // Null tells the reader that mergeability is not known yet.
  j["mergeable"] = mergeable ? OrderedJson(*mergeable) : OrderedJson(nullptr);
  j["mergeable_state"] = mergeable_state;
  j["checks"] = OrderedJson::array();
  for (const auto& c : checks) j["checks"].push_back(c.to_json());
  j["approvals"] = OrderedJson::array();
  for (const auto& a : approvals) j["approvals"].push_back(a.to_json());
  j["conflict_files"] = conflict_files;
  j["base_ref"] = base_ref;
  j["head_ref"] = head_ref;
  return j;
}

Queue tick() {
  auto head = pr_watch::queue_head();
  if (!head) return pr_watch::queue_list();

  auto details = github::pr_details(head->repo, head->number);
  if (!details) {
    // Only an error whose text contains "404" removes the item. After another failure the queue is
    // answered as stored, with nothing saved, so the next tick tries the same head again.
    if (details.error().message.find("404") != std::string::npos) return drop(*head);
    return pr_watch::queue_list();
  }
  if (details->merged || details->state == "closed") return drop(*head);

  // If this second request fails, the conflict and behind tests are skipped and the decision rests
  // on the details alone.
  if (auto meta = pr_meta(head->repo, head->number)) {
    if (meta->mergeable_state == "dirty")
      return set(*head, "blocked", "merge conflicts with " + meta->base_ref);
    if (meta->mergeable_state == "behind") {
      if (!pr_watch::get_config().auto_update_branch)
        return set(*head, "blocked", "behind " + meta->base_ref + " \u2014 update branch");
      // The queue is read afresh because the head may have changed during the requests. A
      // "rebasing" status left by an earlier tick prevents a second update request while GitHub
      // still reports the branch as behind.
      auto queue = pr_watch::queue_list();
      if (!queue.empty() && queue.front().repo == head->repo &&
          queue.front().number == head->number && queue.front().status == "rebasing")
        return queue;  // an update is under way
      auto updated = github::update_pr_branch(head->repo, head->number);
      if (!updated) return set(*head, "blocked", updated.error().message);
      return set(*head, "rebasing", "updating branch from " + meta->base_ref);
    }
  }

  // Failures are looked for before pending runs: with one run failed and another in progress the
  // head is "blocked", not "checks_pending". An empty list of checks passes both loops.
  for (const auto& run : details->checks)
    if (run.conclusion == "failure" || run.conclusion == "timed_out")
      return set(*head, "blocked", "checks failing");
  for (const auto& run : details->checks)
    if (run.status != "completed") return set(*head, "checks_pending");
  if (!details->approved) return set(*head, "blocked", "not approved");

  (void)set(*head, "merging");  // the merge goes ahead even when this cannot be saved
  // A refused merge keeps the item at the head as "failed". The next tick judges it from the
  // start, since "rebasing" is the one stored status a tick consults.
  auto merged = github::merge_pr(head->repo, head->number, head->merge_method);
  if (!merged) return set(*head, "failed", merged.error().message);
  return drop(*head);
}

std::vector<MergeQueueItemDetail> inspect(const std::map<std::string, std::string>& repo_paths) {
  std::vector<MergeQueueItemDetail> out;
  for (const auto& item : pr_watch::queue_list()) {
    // The three requests for one item run in parallel. The lambdas hold `item` by reference, which
    // works because each future is waited for before the loop moves on.
    auto meta = std::async(std::launch::async, [&] { return pr_meta(item.repo, item.number); });
    auto details =
        std::async(std::launch::async, [&] { return github::pr_details(item.repo, item.number); });
    auto approvals = std::async(std::launch::async,
                                [&] { return github::pr_approvals(item.repo, item.number); });
    auto m = meta.get();
    auto d = details.get();
    auto a = approvals.get();

    MergeQueueItemDetail row;
    row.item = item;
    if (m) {
      row.mergeable = m->mergeable;
      row.mergeable_state = m->mergeable_state;
      row.base_ref = m->base_ref;
      row.head_ref = m->head_ref;
    }
    if (d) {
      row.checks = d->checks;
      // The details only fill in branch names that the first request did not supply.
      if (row.base_ref.empty()) row.base_ref = d->base_ref;
      if (row.head_ref.empty()) row.head_ref = d->head_ref;
    }
    if (a) row.approvals = std::move(*a);
    // Looking up conflicts runs a git fetch and blocks, so it is kept to pull requests reported
    // "dirty" whose base is known and whose repository has a clone in the map.
    if (row.mergeable_state == "dirty" && !row.base_ref.empty()) {
      // A path holding a NUL would name another folder once handed to git.
      if (auto path = repo_paths.find(item.repo);
          path != repo_paths.end() && path->second.find('\0') == std::string::npos) {
        auto files = pr_checkout::analyze_pr_conflicts(path->second, item.number, row.base_ref);
        // A failed analysis leaves the list empty and the row is still returned.
        if (files) row.conflict_files = std::move(*files);
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace zindo::desktop::pr_queue
