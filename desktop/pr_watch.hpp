// The PR watch: pr_watch.json in the shared data directory, holding the watch configuration,
// which pull requests the poll has already reported, the review summaries the front end
// stores and the merge queue; and the poll that lists the watched repositories' open pull
// requests and tells which are new.
//
// Every operation takes one process-wide lock, reads the whole file, changes its copy and
// writes it back whole. A file that cannot be read or is not exactly the expected document
// (a wrong type, a required member missing, a known member given twice) reads as the default
// state. The write goes to a temporary file that replaces the old one, so a failed save
// leaves the file as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "desktop/github.hpp"

namespace zindo::desktop::pr_watch {

struct PrWatchConfig {
  std::vector<std::string> repos;
  bool auto_review = false;
  std::string merge_method = "squash";
  bool auto_update_branch = false;
  core::OrderedJson to_json() const;
  // Missing members take their defaults; the error names a member of the wrong type.
  static core::Result<PrWatchConfig> from(const core::Json& j);
};

struct ReviewSummary {
  std::string summary;
  std::string updated_at;  // RFC 3339, UTC written +00:00
  std::optional<std::string> pane_id;
  core::OrderedJson to_json() const;
};

struct MergeQueueItem {
  std::string repo;
  std::uint64_t number = 0;
  std::string title;
  std::uint32_t position = 0;
  std::string status = "waiting";
  std::optional<std::string> note;
  core::OrderedJson to_json() const;
};

struct PrWatchState {
  PrWatchConfig config;
  std::set<std::string> seeded_repos;
  std::set<std::string> seen;
  std::map<std::string, ReviewSummary> summaries;
  std::vector<MergeQueueItem> queue;
  core::OrderedJson to_json() const;
};

// "owner/name#42".
std::string pr_key(const std::string& repo, std::uint64_t number);

// pr_watch.json in the shared data directory.
std::filesystem::path state_file();

// The file's state, or the default one; never fails.
PrWatchState load_state();
// Writes the whole state (the error is the system's text).
core::Result<void> save_state(const PrWatchState& state);
// The document as it is stored: indented by two spaces, no final newline.
std::string serialise(const PrWatchState& state);
// The state a document holds, or nothing when it is not a valid one.
std::optional<PrWatchState> parse(std::string_view text);

PrWatchConfig get_config();
core::Result<void> set_config(const PrWatchConfig& config);

// Records one poll: repository -> keys of its listed pull requests. Answers the keys never
// recorded before in a repository that an earlier poll seeded; a repository's first
// recorded poll only seeds it.
core::Result<std::vector<std::string>> record_poll(
    const std::map<std::string, std::vector<std::string>>& polled);

core::Result<void> set_summary(const std::string& repo, std::uint64_t number,
                               const std::string& summary, const std::optional<std::string>& pane);
std::map<std::string, ReviewSummary> get_summaries();

struct QueueHead {
  std::string repo;
  std::uint64_t number = 0;
  std::string merge_method;
};
std::vector<MergeQueueItem> queue_list();
std::optional<QueueHead> queue_head();
core::Result<std::vector<MergeQueueItem>> queue_add(const std::string& repo, std::uint64_t number,
                                                    const std::string& title);
core::Result<std::vector<MergeQueueItem>> queue_remove(const std::string& repo,
                                                       std::uint64_t number);
core::Result<std::vector<MergeQueueItem>> queue_reorder(const std::string& repo,
                                                        std::uint64_t number,
                                                        std::uint32_t position);

// What a tick decided for the head: a status with its note, or none to drop the item.
struct TickStatus {
  std::string status;
  std::optional<std::string> note;
};
// Sets the item's status (or removes it), renumbers, and puts every item behind the head
// back to "waiting".
core::Result<std::vector<MergeQueueItem>> queue_apply_tick(
    const std::string& repo, std::uint64_t number, const std::optional<TickStatus>& outcome);

core::OrderedJson queue_json(const std::vector<MergeQueueItem>& queue);

// ---- the poll ----

struct PrWatchPoll {
  std::vector<github::PullRequest> prs;
  std::vector<std::string> fresh;
  core::OrderedJson to_json() const;
};
// Without any GitHub token: two empty lists, and the file is neither read nor written.
core::Result<PrWatchPoll> poll();

}  // namespace zindo::desktop::pr_watch
