// Reading a git repository through the git command line: the runner every git question goes
// through, the repository overview and worktree map, working and base diffs, branch options,
// the repository identity of a folder and the non-interactive fetch of one base branch.
//
// git is always started as `git -C <dir> <args...>` from an argument vector (never through a
// shell), in a process group of its own, with the repository-selecting variables that the
// desktop may have inherited (GIT_DIR, GIT_WORK_TREE, ...) removed from its environment.
// The folders read here are written by agents, so no setting of the repository's own
// configuration names a program any run starts: fsmonitor, hooks and ext:: remotes are off,
// and every other program-naming setting there (upload and receive pack, credential helpers,
// ssh, askpass, editors, pagers, gpg programs, diff and merge drivers, filters, ...) gets the
// user's and the system's value or a safe one. The reads pin the output options their
// parsers rely on, whatever the user's configuration says. Names and texts are decoded per entry,
// with invalid UTF-8 replaced, so one odd name spoils only itself.
// Everything here is synchronous and blocks the calling thread while git runs; the IPC
// command bodies at the end are what the dispatcher runs on its blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace zindo::desktop {

// One changed path of a work tree, from a line of git's short status.
struct GitFileChange {
  std::string path;     // relative to the work tree's root; for a rename or copy the new path
  std::string status;   // "?", "A", "C", "D", "R", "U" or "M"
  bool staged = false;  // the code came from the index column
  core::OrderedJson to_json() const;
};

// One commit of the overview's commit list.
struct GitCommit {
  std::string hash;
  std::string short_id;  // sent as "short"
  std::vector<std::string> parents;
  std::vector<std::string> refs;  // branch and tag names pointing here, filtered
  bool is_head = false;
  std::string subject;
  std::string author;
  std::string date;  // committer date relative to now, in git's words
  core::OrderedJson to_json() const;
};

struct GitOverview {
  bool is_repo = false;
  std::string branch;
  std::optional<std::string> upstream;
  uint32_t ahead = 0;
  uint32_t behind = 0;
  std::vector<GitFileChange> changes;
  std::vector<GitCommit> commits;  // at most 120, newest first
  core::OrderedJson to_json() const;
};

// One worktree of a repository, as `git worktree list` shows it, with its counts.
struct WorktreeStatus {
  std::string path;
  std::string branch;
  std::string head;  // first 8 characters of the head commit id
  bool is_main = false;
  bool detached = false;
  bool locked = false;
  bool prunable = false;
  uint32_t dirty = 0;
  uint32_t ahead = 0;
  uint32_t behind = 0;
  core::OrderedJson to_json() const;
};

// One local branch and the existing worktree folder that has it checked out, if any.
struct BranchInfo {
  std::string name;
  std::optional<std::string> worktree_path;
  core::OrderedJson to_json() const;
};

struct RepoMap {
  bool is_repo = false;
  std::vector<WorktreeStatus> worktrees;
  std::vector<BranchInfo> branches;
  core::OrderedJson to_json() const;
};

// What the front end's branch pickers offer.
struct BranchOptions {
  bool is_repo = false;
  std::string current;
  std::string default_ref;
  std::vector<BranchInfo> local;
  std::vector<std::string> remote;  // "origin/main", ..., without the symbolic ".../HEAD"
  core::OrderedJson to_json() const;
};

// A stable identifier and a short name for the repository that holds a folder.
struct RepoIdentity {
  std::string id;
  std::string name;
};

namespace git {

// How a direct run differs from the plain runner.
struct RunOptions {
  // Variables set (or replaced) in the child's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // When set, the child's whole process group is killed once this much time has passed.
  std::optional<std::chrono::milliseconds> deadline;
  // Bytes for git's standard input; empty input when absent.
  std::optional<std::string> input;
  // When set, git is stopped once its standard output passes this many bytes.
  std::optional<size_t> max_output;
  // A fetch keeps what reaching its remote needs (the user's credential helpers and ssh
  // command); everything else is run as a read.
  bool fetch = false;
};

struct RunOutput {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when git did not exit normally
  bool timed_out = false;
  bool overflowed = false;  // stopped for passing `max_output`
  bool success() const { return exit_code == 0 && !timed_out && !overflowed; }
};

// The direct run: starts `git -C dir args...` with standard input empty and both outputs
// captured. The error, "failed to run git: " and the system's description, is for a git that
// could not be started or waited for.
core::Result<RunOutput> run_direct(std::string_view dir, const std::vector<std::string>& args,
                                   const RunOptions& options = {});

// The runner: git's standard output with trailing white space removed when git exited with
// status 0 and printed valid UTF-8; nothing otherwise (also for an empty `dir`).
std::optional<std::string> git(std::string_view dir, const std::vector<std::string>& args);

// The one line of git's standard error a user should see: the first "fatal:", "error:" or
// "CONFLICT" line, else the last line, else `fallback`; without leading "fatal: "/"error: ".
std::string first_error_line(std::string_view stderr_bytes, std::string_view fallback);

// A ref from outside that must not reach git: empty, an option ("-..."), or holding a NUL.
bool unusable_ref(std::string_view trimmed);

// Whether `name`, trimmed, may name a branch in the repository at `dir`.
bool valid_branch_name(std::string_view dir, std::string_view name);

// The checked-out branch's short name, "detached@<abbreviated id>" on a detached head, or
// nothing when git fails (not a repository, no commit yet).
std::optional<std::string> current_branch(std::string_view dir);

// The full id of HEAD, or "" when there is none.
std::string head_sha(std::string_view dir);

// True only inside a work tree (false for bare repositories and outside any repository).
bool is_repo(std::string_view dir);

// The parsers of git's output: the changes of `status --porcelain=v1 -z` (a rename or copy
// entry followed by its old path), a `log` line of the overview's format (fields split by
// U+001F), the worktrees of `worktree list --porcelain -z` (NUL-terminated attributes, each
// block ended by an empty one; `raw_path` keeps the folder's bytes for later runs), and a
// remote URL without its credentials.
std::vector<GitFileChange> parse_status(std::string_view text);
GitCommit parse_log_line(std::string_view line);
struct WorktreeBlock {
  WorktreeStatus status;
  std::string raw_path;
};
std::vector<WorktreeBlock> parse_worktrees(std::string_view text);
std::string without_credentials(std::string_view url);

GitOverview overview(std::string_view dir);
RepoMap repo_map(std::string_view dir);
std::vector<BranchInfo> local_branches(std::string_view dir);

// The largest diff the two below answer; a larger one is an error (no viewer shows it, and
// holding it would cost the desktop many times its size).
inline constexpr size_t kMaxDiffBytes = 64 * 1024 * 1024;

// Everything that differs between the work tree and HEAD, untracked files as new files.
core::Result<std::string> working_diff(std::string_view dir);
// The work tree on disk against the commit `base` names; errors name a refused base.
core::Result<std::string> diff_against(std::string_view work_dir, std::string_view base);
// Appends a new-file diff for every untracked, not ignored file, in git's order: one diff
// over a throwaway index that holds the untracked files as intent-to-add entries, or, when
// that cannot be made, one `diff --no-index` per file (the same bytes, much slower). False,
// with the text cut short, once the text would pass `limit` bytes.
bool append_untracked(std::string_view dir, std::string& text, size_t limit = SIZE_MAX);
bool append_untracked_per_file(std::string_view dir, std::string& text, size_t limit = SIZE_MAX);

BranchOptions branch_options(std::string_view dir);

// The origin URL without credentials, query, fragment, trailing "/" and ".git", or "path:<root>"
// for a repository without origin; nothing outside any repository.
std::optional<RepoIdentity> repo_identity(std::string_view dir);

// Brings the remote-tracking branch `base_ref` ("origin/main") up to date from its remote
// without ever prompting, giving up after `deadline`. Refs that name no listed remote need
// no fetch and succeed at once.
core::Result<void> fetch_base(std::string_view dir, std::string_view base_ref,
                              std::chrono::seconds deadline = std::chrono::seconds(30));

}  // namespace git

// IPC command bodies (arguments as the front end names them: repoPath, workPath, base,
// baseRef). Only the two diffs and git_fetch_base have errors of their own.
core::Result<std::string> current_branch(std::string repo_path);
core::Result<std::string> git_head_sha(std::string repo_path);
core::Result<GitOverview> git_overview(std::string repo_path);
core::Result<RepoMap> git_repo_map(std::string repo_path);
core::Result<std::string> git_working_diff(std::string repo_path);
core::Result<std::string> git_diff_against(std::string work_path, std::string base);
core::Result<BranchOptions> git_branch_options(std::string repo_path);
core::Result<void> git_fetch_base(std::string repo_path, std::string base_ref);

}  // namespace zindo::desktop
