// A workspace's repository on GitHub: which GitHub repository its `origin` remote names (in
// the scp-like ssh, https and ssh URL forms on the GitHub host), its web address, its open
// pull requests, and the open pull request of the checked-out branch with its check runs.
// A pull request of the branch found merged is recorded in the local knowledge graph as an
// outcome, stamped onto the decisions about the files it changed; that recording runs in
// the background and reports nothing. Everything here blocks while git or GitHub answers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "desktop/github.hpp"
#include "kg/outcomes.hpp"

namespace zindo::desktop::github {

struct WorkspaceChecks {
  std::uint64_t pr_number = 0;
  std::string pr_title, pr_url, pr_state = "open", pr_author, base_ref, head_ref;
  std::uint64_t commits = 0, additions = 0, deletions = 0;
  std::vector<CheckRun> checks;
  std::string owner_repo;
  core::OrderedJson to_json() const;
};

// The checked-out branch; nothing on a detached head or when git fails.
std::optional<std::string> current_git_branch(const std::string& repo_path);
// "owner/repo" of the origin remote on the GitHub host; nothing for any other remote.
std::optional<std::string> owner_repo_from_git(const std::string& repo_path);
// The owner/repo part of a remote URL, as `owner_repo_from_git` reads it.
std::optional<std::string> owner_repo_of_url(std::string_view url, std::string_view host);

// "https://<host>/<owner>/<repo>", or nothing.
std::optional<std::string> repo_web_url(const std::string& repo_path);

core::Result<std::vector<PullRequest>> workspace_prs(const std::string& repo_path);

// A merged pull request to record.
struct MergedPr {
  std::string owner_repo, pr_url, pr_title;
  std::uint64_t number = 0;
};
// Takes a job that finds the merged pull request to record (or nothing); the command runs it
// on the blocking pool and records what it finds with `record_merged_pr`.
using Background = std::function<void(std::function<std::optional<MergedPr>()>)>;

// The open pull request of the checked-out branch, nothing when there is none. A merged
// one (the branch's open pull request reported merged, or, with none open, the branch's
// latest closed pull request when GitHub says it was merged) is handed to `background`.
core::Result<std::optional<WorkspaceChecks>> workspace_checks(const std::string& repo_path,
                                                              const Background& background);

// Records the merged pull request: its first 100 changed files are asked for, and the
// outcome goes to `record` (the local graph's recorder unless a test gives another).
void record_merged_pr(const MergedPr& pr, const std::function<void(const kg::OutcomeReq&)>& record);
void record_merged_pr(const MergedPr& pr);

}  // namespace zindo::desktop::github
