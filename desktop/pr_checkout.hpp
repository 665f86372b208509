// Pull requests in a local clone: checking one out into the repository's own working tree or
// into a review worktree beside it (`<repo>-pr-<N>` under the shared data directory's
// worktrees folder, reused on later calls), and listing the files a pull request conflicts
// in against its base without touching the working tree, index or branches.
//
// Pull requests are fetched from `origin` through their `pull/<N>/head` refs. Branch names
// come from GitHub: they reach git only as separate arguments that cannot be options, and
// never name a path. Everything here blocks while git runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace zindo::desktop::pr_checkout {

struct PrWorktree {
  std::string path;
  std::string branch;
  core::OrderedJson to_json() const;
};

// `git -C folder args...`: its output trimmed, "failed to run git: …" when it could not be
// started, "git <first argument> failed" when it failed. A fetch gives up after two minutes.
core::Result<std::string> run_git(const std::string& folder, const std::vector<std::string>& args);

// Fetches the pull request and checks it out in the repository as `head_ref` (or pr-<N>
// when empty). A branch of that name is used only when it is new or already at the pull
// request's head; otherwise (it holds other commits, or another worktree has it checked out)
// review/pr-<N> is created or reset instead, so no branch of the user's is ever moved.
core::Result<void> checkout_pr(const std::string& repo, std::uint64_t number,
                               const std::string& head_ref);
// The same into the review worktree, with the same choice of branch; when a checkout in the
// reused folder fails on the first choice, review/pr-<N> is tried.
core::Result<PrWorktree> checkout_pr_worktree(const std::string& repo, std::uint64_t number,
                                              const std::string& head_ref);

// The files the pull request conflicts in when merged into `base` (empty when it merges
// cleanly). Its two temporary refs under refs/zindo/ are gone again whatever happens; its
// fetch gives up after 30 s.
core::Result<std::vector<std::string>> analyze_pr_conflicts(const std::string& repo,
                                                            std::uint64_t number,
                                                            const std::string& base);

}  // namespace zindo::desktop::pr_checkout
