// The commands of the PR watch, the merge queue and a workspace's pull requests. The state
// file's own commands answer on the delivering thread; everything that asks GitHub or runs
// git is a task whose work runs on the blocking pool.
#include <exception>
#include <utility>

#include "desktop/command_bodies.hpp"
#include "desktop/github_workspace.hpp"
#include "desktop/pr_checkout.hpp"
#include "desktop/pr_queue.hpp"
#include "desktop/pr_watch.hpp"

namespace zindo::desktop::bodies {

namespace {

using core::OrderedJson;

// Turns the outcome of a queue change into a reply. Add, remove, reorder and tick all pass through
// here, so on success each answers with the queue it got back, in the same JSON shape as
// merge_queue_list, and a failure passes its error on unchanged.
Reply queue_reply(core::Result<std::vector<pr_watch::MergeQueueItem>> q) {
  if (!q) return std::unexpected(std::move(q).error());
  return pr_watch::queue_json(*q);
}

// For commands with nothing to report: success still needs a value in the Reply, so it is JSON
// null, which stays distinct from the error branch.
Reply null_reply(core::Result<void> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return OrderedJson(nullptr);
}

// Runs `job` (answering a Reply) on the blocking pool; an exception becomes its error.
template <class F>
asio::awaitable<Reply> on_pool_job(Call& c, F job) {
  // The job is moved into the wrapper, so it has to own what it uses on the pool thread. `mutable`
  // lets a job with a non-const call operator run.
  auto guarded = [job = std::move(job)]() mutable -> Reply {
    try {
      return job();
    } catch (const std::exception& e) {
      return core::fail(e.what());
    }
  };
  Reply reply = co_await c.app.runtime.blocking(std::move(guarded));
  co_return reply;
}

}  // namespace

// ---- the state file ----

Reply pr_watch_get_config(Call&) {
  return pr_watch::get_config().to_json();
}

Reply pr_watch_set_config(Call& c, args::pr_watch_set_config& a) {
  // Parsing comes before storing: a malformed config is answered with an error naming the command
  // and the "config" argument, and set_config is not reached.
  auto config = pr_watch::PrWatchConfig::from(a.config);
  if (!config) return core::fail(invalid_args(c.request.cmd, "config", config.error().message));
  return null_reply(pr_watch::set_config(*config));
}

Reply pr_review_set_summary(Call&, args::pr_review_set_summary& a) {
  std::string summary = a.summary;
  auto pane = a.paneId;
  return null_reply(pr_watch::set_summary(a.repo, a.number, summary, pane));
}

Reply pr_review_get_summaries(Call&) {
  // Starting from an explicit object makes an empty set of summaries answer {} instead of null.
  OrderedJson out = OrderedJson::object();
  for (const auto& [key, s] : pr_watch::get_summaries()) out[key] = s.to_json();
  return out;
}

Reply merge_queue_add(Call&, args::merge_queue_add& a) {
  std::string title = a.title;
  return queue_reply(pr_watch::queue_add(a.repo, a.number, title));
}

Reply merge_queue_list(Call&) {
  return pr_watch::queue_json(pr_watch::queue_list());
}

Reply merge_queue_remove(Call&, args::merge_queue_remove& a) {
  return queue_reply(pr_watch::queue_remove(a.repo, a.number));
}

Reply merge_queue_reorder(Call&, args::merge_queue_reorder& a) {
  std::uint32_t position = a.position;
  return queue_reply(pr_watch::queue_reorder(a.repo, a.number, position));
}

// ---- GitHub and git ----

asio::awaitable<Reply> pr_watch_poll(Call& c) {
  // The return type is spelled out because the branches return different types, an unexpected
  // error and JSON, which a lambda cannot deduce together.
  auto job = []() -> Reply {
    auto p = pr_watch::poll();
    if (!p) return std::unexpected(std::move(p).error());
    return p->to_json();
  };
  Reply reply = co_await on_pool_job(c, std::move(job));
  co_return reply;
}

asio::awaitable<Reply> merge_queue_tick(Call& c) {
  auto job = [] { return queue_reply(pr_queue::tick()); };
  Reply reply = co_await on_pool_job(c, std::move(job));
  co_return reply;
}

asio::awaitable<Reply> merge_queue_inspect(Call& c, args::merge_queue_inspect& a) {
  // The paths are moved into the job, so `a.repoPaths` must not be read after this line.
  auto job = [paths = std::move(a.repoPaths)]() -> Reply {
    OrderedJson out = OrderedJson::array();
    for (const auto& row : pr_queue::inspect(paths)) out.push_back(row.to_json());
    return out;
  };
  Reply reply = co_await on_pool_job(c, std::move(job));
  co_return reply;
}

asio::awaitable<Reply> github_repo_web_url(Call& c, args::github_repo_web_url& a) {
  auto job = [repo = std::move(a.repoPath)]() -> Reply {
    auto url = github::repo_web_url(repo);
    // A repository without a web URL is a normal answer, null, not an error.
    return url ? OrderedJson(*url) : OrderedJson(nullptr);
  };
  Reply reply = co_await on_pool_job(c, std::move(job));
  co_return reply;
}

asio::awaitable<Reply> github_workspace_prs(Call& c, args::github_workspace_prs& a) {
  auto job = [repo = std::move(a.repoPath)]() -> Reply {
    auto prs = github::workspace_prs(repo);
    if (!prs) return std::unexpected(std::move(prs).error());
    // With no pull requests the answer is [], while a failed lookup has already returned its error
    // above.
    OrderedJson out = OrderedJson::array();
    for (const auto& p : *prs) out.push_back(p.to_json());
    return out;
  };
  Reply reply = co_await on_pool_job(c, std::move(job));
  co_return reply;
}

asio::awaitable<Reply> github_workspace_checks(Call& c, args::github_workspace_checks& a) {
  // A pointer, so that the nested callbacks can copy it. The runtime has to outlive the job and
  // the work it posts.
  Runtime* rt = &c.app.runtime;
  auto job = [repo = std::move(a.repoPath), rt]() -> Reply {
    // The callback lets workspace_checks hand over a merged-PR lookup, which is posted as separate
    // blocking work. This reply does not wait for it; what it finds goes to record_merged_pr, and
    // an empty result records nothing.
    auto checks =
        github::workspace_checks(repo, [rt](std::function<std::optional<github::MergedPr>()> find) {
          rt->post_blocking([find = std::move(find)] {
            if (auto merged = find()) github::record_merged_pr(*merged);
          });
        });
    if (!checks) return std::unexpected(std::move(checks).error());
    // Two layers are unwrapped: a failed call has returned its error above, a successful call with
    // no checks gives null, and one with checks gives their JSON.
    return *checks ? (*checks)->to_json() : OrderedJson(nullptr);
  };
  Reply reply = co_await on_pool_job(c, std::move(job));
  co_return reply;
}

asio::awaitable<Reply> github_checkout_pr(Call& c, args::github_checkout_pr& a) {
  // The whole argument struct moves into the job, where the inner `a` shadows the parameter, which
  // is left moved-from.
  auto job = [a = std::move(a)] {
    return null_reply(pr_checkout::checkout_pr(a.repoPath, a.number, a.headRef));
  };
  Reply reply = co_await on_pool_job(c, std::move(job));
  co_return reply;
}

asio::awaitable<Reply> github_checkout_pr_worktree(Call& c, args::github_checkout_pr_worktree& a) {
  auto job = [a = std::move(a)]() -> Reply {
    auto w = pr_checkout::checkout_pr_worktree(a.repoPath, a.number, a.headRef);
    if (!w) return std::unexpected(std::move(w).error());
    // Unlike the plain checkout, which answers null, success here returns the worktree's
    // description.
    return w->to_json();
  };
  Reply reply = co_await on_pool_job(c, std::move(job));
  co_return reply;
}

}  // namespace zindo::desktop::bodies
