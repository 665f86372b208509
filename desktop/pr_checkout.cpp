#include "desktop/pr_checkout.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"
#include "desktop/commands.hpp"
#include "desktop/git.hpp"
#include "pty/lib.hpp"

namespace zindo::desktop::pr_checkout {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStartFailure = "failed to run git: ";

// A head branch from GitHub that must not reach git.
core::Result<void> check_head(const std::string& h) {
  if (!h.empty() && (h.starts_with('-') || h == "HEAD" || h.find('\0') != std::string::npos))
    return core::fail("invalid branch name: '" + h + "'");
  return {};
}

std::string local_branch(const std::string& h, std::uint64_t n) {
  return h.empty() ? "pr-" + std::to_string(n) : h;
}

std::string refspec(std::uint64_t n) {
  return "pull/" + std::to_string(n) + "/head";
}

// The repository folder's own name, or "repo".
std::string folder_name(const std::string& repo) {
  std::string p = repo;
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  std::string name = fs::path(p).filename().string();
  if (name.empty() || name == "." || name == ".." || name == "/" || !core::is_valid_utf8(name))
    return "repo";
  return name;
}

// Whether `branch` is checked out in a worktree of `repo` other than `here`. git 2.39 lets
// `checkout -B` reset a branch that another worktree has checked out, which would move the
// user's own checkout under them; such a branch is never reset here.
bool checked_out_elsewhere(const std::string& repo, const std::string& branch,
                           const fs::path& here) {
  auto run = git::run_direct(repo, {"worktree", "list", "--porcelain"});
  if (!run || !run->success()) return false;
  std::error_code ec;
  fs::path mine = here;  // the top of the work tree `here` lies in, when there is one
  if (auto top = git::run_direct(here.string(), {"rev-parse", "--show-toplevel"});
      top && top->success())
    mine = std::string(core::trim_white_space(top->out));
  mine = fs::weakly_canonical(mine, ec);
  std::string path;
  std::string_view text = run->out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with("worktree ")) path = line.substr(9);
    if (line == "branch refs/heads/" + branch && fs::weakly_canonical(fs::path(path), ec) != mine)
      return true;
  }
  return false;
}

// Whether a checkout of `commit` may create or reset `branch`: no other worktree has it
// checked out, and either no branch of that name exists or it already points at `commit`. A
// branch of the user's own (a fork's head named like their `main`) is never moved, since that
// would lose the commits only it holds.
bool may_take(const std::string& repo, const std::string& branch, const std::string& commit,
              const fs::path& here) {
  if (checked_out_elsewhere(repo, branch, here)) return false;
  auto tip = git::run_direct(repo, {"rev-parse", "-q", "--verify", "refs/heads/" + branch});
  if (!tip) return false;
  if (!tip->success()) return true;  // no such branch yet
  return core::trim_white_space(tip->out) == commit;
}

// The branches a checkout of pull request `n` at `commit` may use, in the order to try: the
// head's own name where `may_take` allows it, then review/pr-<N>, which belongs to these
// checkouts and is reset when no other worktree has it checked out.
std::vector<std::string> usable_branches(const std::string& repo, const std::string& head,
                                         std::uint64_t n, const std::string& commit,
                                         const fs::path& here) {
  std::vector<std::string> out;
  std::string branch = local_branch(head, n);
  std::string review = "review/pr-" + std::to_string(n);
  if (may_take(repo, branch, commit, here)) out.push_back(branch);
  if (branch != review && !checked_out_elsewhere(repo, review, here)) out.push_back(review);
  return out;
}

// A fetch from a remote that accepts the connection and then says nothing would otherwise
// hold its caller for good. A checkout the user asked for may bring many objects and gets
// longer than the conflict analysis, which runs for each item of the merge-queue view.
constexpr std::chrono::seconds kCheckoutFetchDeadline{120};
constexpr std::chrono::seconds kAnalysisFetchDeadline{30};

git::RunOptions fetch_options(std::chrono::seconds deadline) {
  git::RunOptions o;
  o.fetch = true;
  o.deadline = deadline;
  return o;
}

std::string fetch_failure(const git::RunOutput& run, std::chrono::seconds deadline) {
  if (run.timed_out)
    return "git fetch failed: no answer from origin within " + std::to_string(deadline.count()) +
           " s";
  return "git fetch failed";
}

// Analyses of one clone and number share their temporary refs, so they run one at a time.
std::mutex g_analysis;

}  // namespace

core::OrderedJson PrWorktree::to_json() const {
  core::OrderedJson j;
  j["path"] = path;
  j["branch"] = branch;
  return j;
}

core::Result<std::string> run_git(const std::string& folder, const std::vector<std::string>& args) {
  bool fetch = !args.empty() && args.front() == "fetch";
  auto run = ZTRY(git::run_direct(
      folder, args, fetch ? fetch_options(kCheckoutFetchDeadline) : git::RunOptions{}));
  if (fetch && !run.success()) return core::fail(fetch_failure(run, kCheckoutFetchDeadline));
  if (!run.success()) return core::fail("git " + (args.empty() ? "" : args.front()) + " failed");
  return std::string(core::trim_white_space(core::utf8_lossy(run.out)));
}

core::Result<void> checkout_pr(const std::string& repo, std::uint64_t number,
                               const std::string& head_ref) {
  ZTRY(check_head(head_ref));
  auto step = [&](const std::vector<std::string>& args) -> core::Result<std::string> {
    auto run = run_git(repo, args);
    if (!run && run.error().message.starts_with(kStartFailure))
      return core::fail(run.error().message.substr(kStartFailure.size()));
    return run;
  };
  ZTRY(step({"fetch", "origin", refspec(number)}));
  std::string commit = ZTRY(step({"rev-parse", "FETCH_HEAD"}));
  auto branches = usable_branches(repo, head_ref, number, commit, repo);
  if (branches.empty()) return core::fail("git checkout failed");
  ZTRY(step({"checkout", "-B", branches.front(), commit}));
  return {};
}

core::Result<PrWorktree> checkout_pr_worktree(const std::string& repo, std::uint64_t number,
                                              const std::string& head_ref) {
  ZTRY(check_head(head_ref));
  ZTRY(run_git(repo, {"fetch", "origin", refspec(number)}));
  std::string commit = ZTRY(run_git(repo, {"rev-parse", "FETCH_HEAD"}));
  fs::path worktrees = core::paths::shared_data_dir() / "worktrees";
  fs::path folder = worktrees / (folder_name(repo) + "-pr-" + std::to_string(number));
  std::string path = core::utf8_lossy(folder.string());

  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder, ec))) {
    for (const std::string& b : usable_branches(repo, head_ref, number, commit, folder))
      if (run_git(path, {"checkout", "-B", b, commit})) return PrWorktree{path, b};
    return core::fail(
        "couldn't reuse the existing review worktree \u2014 it may have uncommitted changes");
  }
  fs::create_directories(worktrees, ec);
  if (ec) return core::fail(io_error_text(ec));
  (void)run_git(repo, {"worktree", "prune"});
  for (const std::string& b : usable_branches(repo, head_ref, number, commit, folder))
    if (run_git(repo, {"worktree", "add", path, "-B", b, commit})) return PrWorktree{path, b};
  return core::fail("git worktree add failed");
}

core::Result<std::vector<std::string>> analyze_pr_conflicts(const std::string& repo,
                                                            std::uint64_t number,
                                                            const std::string& base) {
  // Beyond what git refuses itself: a ":" or "*" would change what the base refspec fetches.
  if (base.empty() || base.starts_with('-') || base == "HEAD" ||
      base.find_first_of(std::string_view(":*\0", 3)) != std::string::npos)
    return core::fail("invalid base ref: '" + base + "'");
  std::string n = std::to_string(number);
  std::string pr_ref = "refs/zindo/pr-" + n, base_ref = "refs/zindo/base-" + n;

  std::lock_guard lock(g_analysis);
  auto cleanup = [&] {
    for (const auto& ref : {pr_ref, base_ref})
      (void)git::run_direct(repo, {"update-ref", "-d", ref});
  };
  auto fetched = git::run_direct(repo,
                                 {"fetch", "origin", "+refs/pull/" + n + "/head:" + pr_ref,
                                  "+refs/heads/" + base + ":" + base_ref},
                                 fetch_options(kAnalysisFetchDeadline));
  if (!fetched) {
    std::string msg = fetched.error().message;
    if (msg.starts_with(kStartFailure)) msg.erase(0, kStartFailure.size());
    return core::fail(msg);
  }
  if (!fetched->success()) {
    cleanup();  // a fetch that failed part-way may have written one of them
    return core::fail(fetch_failure(*fetched, kAnalysisFetchDeadline));
  }
  // -z: the file names come unquoted, each ended by a NUL, after the tree's id.
  auto merged = git::run_direct(
      repo, {"merge-tree", "--write-tree", "--name-only", "--no-messages", "-z", base_ref, pr_ref});
  cleanup();
  if (!merged) {
    std::string msg = merged.error().message;
    if (msg.starts_with(kStartFailure)) msg.erase(0, kStartFailure.size());
    return core::fail(msg);
  }
  if (merged->exit_code == 0) return std::vector<std::string>{};
  if (merged->exit_code != 1) return core::fail("git merge-tree failed (requires git >= 2.38)");
  std::vector<std::string> files;
  std::string_view rest = merged->out;
  bool first = true;  // the merged tree's id
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    std::string_view name = rest.substr(0, end);
    if (!first && !name.empty()) files.push_back(core::utf8_lossy(name));
    first = false;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return files;
}

}  // namespace zindo::desktop::pr_checkout
