// The life of the git worktrees in which agents work apart from the main checkout: creating
// one for a new or an existing branch in a folder named after the repository and the branch
// (with the chosen untracked files carried over from the main checkout), switching it to
// another branch, committing everything in it, counting the commits only its branch holds,
// merging its branch back with a merge commit, and removing it.
//
// Nothing here keeps state: everything lives in the repository and on disk. Branch names,
// base refs and carry patterns come from the front end; none of them ever reaches git as an
// option, and carrying files never reads or writes outside the two checkouts (no "..", no
// absolute pattern, no symbolic link followed) nor overwrites a file. Every call blocks its
// thread while git runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace zindo::desktop {

// What a merge of a worktree's branch came to. A merge git refused or that conflicted is one
// of these with `merged` false, not an error; the repository is then as it was before.
struct MergeReport {
  bool committed = false;              // the worktree's pending changes were committed first
  bool merged = false;                 // the merge commit was made
  std::vector<std::string> conflicts;  // unmerged paths, in git's order
  std::string message;                 // git's line that explains a failure
  core::OrderedJson to_json() const;
};

namespace worktree {

// At most this many files and bytes are carried into one new worktree.
inline constexpr std::uint32_t kCarryMaxFiles = 50;
inline constexpr std::uint64_t kCarryMaxBytes = 16ull * 1024 * 1024;

// The folder name for a worktree of `branch` in the repository at `repo`: the repository
// folder's own name, "-", and the branch with every character other than an ASCII letter,
// digit, "-" or "_" turned into one "-".
std::string folder_name(std::string_view repo, std::string_view branch);

// Whether a carry pattern's file-name part ("*" for any run of characters) matches `name`.
bool name_matches(std::string_view pattern, std::string_view name);

// Makes a worktree for `branch` (new from `base_ref` or HEAD, or with `existing` the branch as
// it is) under `base_dir`, or under .zindo/worktrees in the home folder; answers its folder.
// With `existing`, a worktree that already holds the branch is answered as it is.
core::Result<std::string> create(std::string_view repo, std::string_view branch,
                                 const std::optional<std::string>& base_dir,
                                 const std::optional<std::string>& base_ref, bool existing);

// Copies the untracked files the patterns name from `repo` into `worktree`, skipping what
// exists there; answers how many were copied. Never fails.
std::uint32_t carry_over_files(std::string_view repo, std::string_view worktree,
                               const std::vector<std::string>& patterns);

core::Result<void> checkout(std::string_view worktree, std::string_view branch, bool create);
core::Result<void> remove(std::string_view repo, std::string_view worktree, std::string_view branch,
                          bool delete_branch);
// True when a commit was made; a clean folder gives false.
core::Result<bool> commit_all(std::string_view work, std::string_view message);
// The commits of `branch` that no other branch, remote-tracking branch or tag holds.
std::uint32_t unmerged_count(std::string_view repo, std::string_view branch);
core::Result<MergeReport> merge_branch(std::string_view repo,
                                       const std::optional<std::string>& worktree,
                                       std::string_view branch, std::string_view message);

}  // namespace worktree
}  // namespace zindo::desktop
