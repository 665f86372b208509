// The git commands: the reading ones decode their arguments and run their body from git.hpp
// on the blocking pool (git blocks while it runs); the worktree ones are plain bodies that the
// table runs there (all but remove_worktree, answered on the delivering thread). Each answers
// with the body's JSON or error text.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/command_bodies.hpp"
#include "desktop/git.hpp"
#include "desktop/worktree.hpp"
#include "desktop/worktree_setup.hpp"

namespace zindo::desktop::bodies {

namespace {

Reply json_of(core::Result<std::string> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return core::OrderedJson(std::move(*r));
}
Reply json_of(core::Result<void> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return core::OrderedJson(nullptr);
}
template <class T>
Reply json_of(core::Result<T> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return r->to_json();
}

// The closure for the blocking pool: a body that throws (out of memory on a huge diff)
// answers with the exception's text instead of ending the pool thread.
template <class F>
auto guarded(F body) {
  return [body = std::move(body)]() mutable -> Reply {
    try {
      return json_of(body());
    } catch (const std::exception& e) {
      return core::fail(e.what());
    }
  };
}

// Runs `job` on the runtime's blocking pool and resumes the awaiting task with its reply.
// The commands that take one folder argument.
template <class R>
asio::awaitable<Reply> with_folder(Call& c, std::string dir, R (*body)(std::string)) {
  auto task = guarded([body, d = std::move(dir)]() mutable { return body(std::move(d)); });
  Reply reply = co_await c.app.runtime.blocking(std::move(task));
  co_return reply;
}

// The commands that take a folder and a ref (git checks the ref itself).
template <class R>
asio::awaitable<Reply> with_two(Call& c, std::string first, std::string second,
                                R (*body)(std::string, std::string)) {
  auto task = guarded([body, a = std::move(first), b = std::move(second)]() mutable {
    return body(std::move(a), std::move(b));
  });
  Reply reply = co_await c.app.runtime.blocking(std::move(task));
  co_return reply;
}

}  // namespace

asio::awaitable<Reply> current_branch(Call& c, args::current_branch& a) {
  return with_folder(c, a.repoPath, &desktop::current_branch);
}

asio::awaitable<Reply> git_head_sha(Call& c, args::git_head_sha& a) {
  return with_folder(c, a.repoPath, &desktop::git_head_sha);
}

asio::awaitable<Reply> git_overview(Call& c, args::git_overview& a) {
  return with_folder(c, a.repoPath, &desktop::git_overview);
}

asio::awaitable<Reply> git_repo_map(Call& c, args::git_repo_map& a) {
  return with_folder(c, a.repoPath, &desktop::git_repo_map);
}

asio::awaitable<Reply> git_working_diff(Call& c, args::git_working_diff& a) {
  return with_folder(c, a.repoPath, &desktop::git_working_diff);
}

asio::awaitable<Reply> git_branch_options(Call& c, args::git_branch_options& a) {
  return with_folder(c, a.repoPath, &desktop::git_branch_options);
}

asio::awaitable<Reply> git_diff_against(Call& c, args::git_diff_against& a) {
  return with_two(c, a.workPath, a.base, &desktop::git_diff_against);
}

asio::awaitable<Reply> git_fetch_base(Call& c, args::git_fetch_base& a) {
  return with_two(c, a.repoPath, a.baseRef, &desktop::git_fetch_base);
}

// ---- worktrees ----------------------------------------------------------------------------

Reply create_worktree(Call&, args::create_worktree& a) {
  auto repo = a.repoPath;
  auto branch = a.branch;
  auto base_dir = a.baseDir;
  auto base_ref = a.baseRef;
  auto existing = a.existing;
  auto carry = a.carry;
  auto path = ZTRY(worktree::create(repo, branch, base_dir, base_ref, existing));
  if (carry && !carry->empty()) (void)worktree::carry_over_files(repo, path, *carry);
  return core::OrderedJson(path);
}

Reply checkout_in_worktree(Call&, args::checkout_in_worktree& a) {
  auto path = a.worktreePath;
  auto branch = a.branch;
  auto create = a.create;
  return json_of(worktree::checkout(path, branch, create));
}

Reply remove_worktree(Call&, args::remove_worktree& a) {
  auto repo = a.repoPath;
  auto path = a.worktreePath;
  auto branch = a.branch;
  auto delete_branch = a.deleteBranch;
  return json_of(worktree::remove(repo, path, branch, delete_branch));
}

Reply git_commit_all(Call&, args::git_commit_all& a) {
  auto work = a.workPath;
  auto message = a.message;
  return core::OrderedJson(ZTRY(worktree::commit_all(work, message)));
}

Reply branch_unmerged_count(Call&, args::branch_unmerged_count& a) {
  auto repo = a.repoPath;
  auto branch = a.branch;
  return core::OrderedJson(worktree::unmerged_count(repo, branch));
}

Reply git_merge_branch(Call&, args::git_merge_branch& a) {
  auto repo = a.repoPath;
  auto path = a.worktreePath;
  auto branch = a.branch;
  auto message = a.message;
  return json_of(worktree::merge_branch(repo, path, branch, message));
}

// ---- worktree setup commands ----------------------------------------------------------------

Reply worktree_setup_get(Call&, args::worktree_setup_get& a) {
  auto repo = a.repoPath;
  return worktree_setup::info_for(repo).to_json();
}

asio::awaitable<Reply> worktree_setup_set(Call& c, args::worktree_setup_set& a) {
  auto saved = co_await worktree_setup::save_with_approval(c.app, std::move(a.repoPath),
                                                           std::move(a.command));
  co_return json_of(std::move(saved));
}

}  // namespace zindo::desktop::bodies
