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
asio::awaitable<Reply> with_folder(Call& c, const char* key, R (*body)(std::string)) {
  auto dir = c.arg<OsText>(key);
  if (!dir) co_return Reply(std::unexpected(std::move(dir).error()));
  auto task = guarded([body, d = std::move(dir->value)]() mutable { return body(std::move(d)); });
  Reply reply = co_await c.app.runtime.blocking(std::move(task));
  co_return reply;
}

// The commands that take a folder and a ref (git checks the ref itself).
template <class R>
asio::awaitable<Reply> with_two(Call& c, const char* first_key, const char* second_key,
                                R (*body)(std::string, std::string)) {
  auto first = c.arg<OsText>(first_key);
  if (!first) co_return Reply(std::unexpected(std::move(first).error()));
  auto second = c.arg<std::string>(second_key);
  if (!second) co_return Reply(std::unexpected(std::move(second).error()));
  auto task = guarded([body, a = std::move(first->value), b = std::move(*second)]() mutable {
    return body(std::move(a), std::move(b));
  });
  Reply reply = co_await c.app.runtime.blocking(std::move(task));
  co_return reply;
}

}  // namespace

asio::awaitable<Reply> current_branch(Call& c) {
  return with_folder(c, "repoPath", &desktop::current_branch);
}

asio::awaitable<Reply> git_head_sha(Call& c) {
  return with_folder(c, "repoPath", &desktop::git_head_sha);
}

asio::awaitable<Reply> git_overview(Call& c) {
  return with_folder(c, "repoPath", &desktop::git_overview);
}

asio::awaitable<Reply> git_repo_map(Call& c) {
  return with_folder(c, "repoPath", &desktop::git_repo_map);
}

asio::awaitable<Reply> git_working_diff(Call& c) {
  return with_folder(c, "repoPath", &desktop::git_working_diff);
}

asio::awaitable<Reply> git_branch_options(Call& c) {
  return with_folder(c, "repoPath", &desktop::git_branch_options);
}

asio::awaitable<Reply> git_diff_against(Call& c) {
  return with_two(c, "workPath", "base", &desktop::git_diff_against);
}

asio::awaitable<Reply> git_fetch_base(Call& c) {
  return with_two(c, "repoPath", "baseRef", &desktop::git_fetch_base);
}

// ---- worktrees ----------------------------------------------------------------------------

Reply create_worktree(Call& c) {
  auto repo = ZTRY(c.arg<std::string>("repoPath"));
  auto branch = ZTRY(c.arg<std::string>("branch"));
  auto base_dir = ZTRY(c.arg<std::optional<std::string>>("baseDir"));
  auto base_ref = ZTRY(c.arg<std::optional<std::string>>("baseRef"));
  auto existing = ZTRY(c.arg<bool>("existing"));
  auto carry = ZTRY(c.arg<std::optional<std::vector<std::string>>>("carry"));
  auto path = ZTRY(worktree::create(repo, branch, base_dir, base_ref, existing));
  if (carry && !carry->empty()) (void)worktree::carry_over_files(repo, path, *carry);
  return core::OrderedJson(path);
}

Reply checkout_in_worktree(Call& c) {
  auto path = ZTRY(c.arg<std::string>("worktreePath"));
  auto branch = ZTRY(c.arg<std::string>("branch"));
  auto create = ZTRY(c.arg<bool>("create"));
  return json_of(worktree::checkout(path, branch, create));
}

Reply remove_worktree(Call& c) {
  auto repo = ZTRY(c.arg<std::string>("repoPath"));
  auto path = ZTRY(c.arg<std::string>("worktreePath"));
  auto branch = ZTRY(c.arg<std::string>("branch"));
  auto delete_branch = ZTRY(c.arg<bool>("deleteBranch"));
  return json_of(worktree::remove(repo, path, branch, delete_branch));
}

Reply git_commit_all(Call& c) {
  auto work = ZTRY(c.arg<std::string>("workPath"));
  auto message = ZTRY(c.arg<std::string>("message"));
  return core::OrderedJson(ZTRY(worktree::commit_all(work, message)));
}

Reply branch_unmerged_count(Call& c) {
  auto repo = ZTRY(c.arg<std::string>("repoPath"));
  auto branch = ZTRY(c.arg<std::string>("branch"));
  return core::OrderedJson(worktree::unmerged_count(repo, branch));
}

Reply git_merge_branch(Call& c) {
  auto repo = ZTRY(c.arg<std::string>("repoPath"));
  auto path = ZTRY(c.arg<std::optional<std::string>>("worktreePath"));
  auto branch = ZTRY(c.arg<std::string>("branch"));
  auto message = ZTRY(c.arg<std::string>("message"));
  return json_of(worktree::merge_branch(repo, path, branch, message));
}

// ---- worktree setup commands ----------------------------------------------------------------

Reply worktree_setup_get(Call& c) {
  auto repo = ZTRY(c.arg<std::string>("repoPath"));
  return worktree_setup::info_for(repo).to_json();
}

asio::awaitable<Reply> worktree_setup_set(Call& c) {
  auto repo = c.arg<std::string>("repoPath");
  if (!repo) co_return Reply(std::unexpected(std::move(repo).error()));
  auto command = c.arg<std::string>("command");
  if (!command) co_return Reply(std::unexpected(std::move(command).error()));
  auto saved =
      co_await worktree_setup::save_with_approval(c.app, std::move(*repo), std::move(*command));
  co_return json_of(std::move(saved));
}

}  // namespace zindo::desktop::bodies
