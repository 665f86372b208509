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

// The vector that a queue operation gives back becomes the reply, so after a change the caller has
// the resulting queue without a second merge_queue_list. A failed Result passes on as the error
// alone.
Reply queue_reply(core::Result<std::vector<pr_watch::MergeQueueItem>> q) {
  if (!q) return std::unexpected(std::move(q).error());
  return pr_watch::queue_json(*q);
}

// For operations with nothing to tell but success: a void Result becomes JSON null, which stays
// distinct from an error.
Reply null_reply(core::Result<void> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return OrderedJson(nullptr);
}

// Runs `job` (answering a Reply) on the blocking pool; an exception becomes its error.
template <class F>
asio::awaitable<Reply> on_pool_job(Call& c, F job) {
  // The job moves into the closure, so it must own what it uses or point at something that
  // outlives the pool's work. The closure is a named variable because g++ 12 mishandles
  // temporaries with destructors inside a co_await expression. Exceptions not derived from
  // std::exception pass through this handler.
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

struct PrRef {
  std::string repo;
  std::uint64_t number = 0;
};
// Reads repo before number and leaves at the first failure, so when both are bad the error is the
// one for repo.
core::Result<PrRef> pr_ref(Call& c) {
  PrRef r;
  r.repo = ZTRY(c.arg<std::string>("repo"));
  r.number = ZTRY(c.arg<std::uint64_t>("number"));
  return r;
}

struct Checkout {
  std::string repo, head_ref;
  std::uint64_t number = 0;
};
// Runs before the job is built, so a bad argument ends the command before any git work is queued.
core::Result<Checkout> checkout_args(Call& c) {
  Checkout a;
  a.repo = ZTRY(c.arg<OsText>("repoPath")).value;
  a.number = ZTRY(c.arg<std::uint64_t>("number"));
  a.head_ref = ZTRY(c.arg<std::string>("headRef"));
  return a;
}

}  // namespace

// ---- the state file ----

Reply pr_watch_get_config(Call&) {
  return pr_watch::get_config().to_json();
}

Reply pr_watch_set_config(Call& c) {
  const core::Json* raw = ZTRY(args_detail::lookup(c.request, "config"));
  // Three failures are told apart: lookup's own error, a null pointer for an absent key, and a
  // value that PrWatchConfig::from rejects, whose message is wrapped with the command and argument
  // name. set_config is reached after all three are passed.
  if (!raw) return core::fail(args_detail::missing(c.request.cmd, "config"));
  auto config = pr_watch::PrWatchConfig::from(*raw);
  if (!config) return core::fail(invalid_args(c.request.cmd, "config", config.error().message));
  return null_reply(pr_watch::set_config(*config));
}

Reply pr_review_set_summary(Call& c) {
  PrRef r = ZTRY(pr_ref(c));
  std::string summary = ZTRY(c.arg<std::string>("summary"));
  // A summary needs no pane: an empty optional still goes on to set_summary.
  auto pane = ZTRY(c.arg<std::optional<std::string>>("paneId"));
  return null_reply(pr_watch::set_summary(r.repo, r.number, summary, pane));
}

Reply pr_review_get_summaries(Call&) {
  // Made an object up front, so that having no summaries gives {} rather than null.
  OrderedJson out = OrderedJson::object();
  for (const auto& [key, s] : pr_watch::get_summaries()) out[key] = s.to_json();
  return out;
}

Reply merge_queue_add(Call& c) {
  PrRef r = ZTRY(pr_ref(c));
  std::string title = ZTRY(c.arg<std::string>("title"));
  return queue_reply(pr_watch::queue_add(r.repo, r.number, title));
}

Reply merge_queue_list(Call&) {
  return pr_watch::queue_json(pr_watch::queue_list());
}

Reply merge_queue_remove(Call& c) {
  PrRef r = ZTRY(pr_ref(c));
  return queue_reply(pr_watch::queue_remove(r.repo, r.number));
}

Reply merge_queue_reorder(Call& c) {
  PrRef r = ZTRY(pr_ref(c));
  std::uint32_t position = ZTRY(c.arg<std::uint32_t>("position"));
  return queue_reply(pr_watch::queue_reorder(r.repo, r.number, position));
}

// ---- GitHub and git ----

asio::awaitable<Reply> pr_watch_poll(Call& c) {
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

asio::awaitable<Reply> merge_queue_inspect(Call& c) {
  auto paths = c.arg<StringMap>("repoPaths");
  // A coroutine may not leave by a plain return, so a failed argument is given back with co_return
  // rather than through ZTRY as in the plain commands. The map then moves into the job, which no
  // longer refers to the call.
  if (!paths) co_return Reply(std::unexpected(std::move(paths).error()));
  auto job = [paths = std::move(*paths)]() -> Reply {
    // Starting from an array makes an empty result [] rather than null. There is no error branch
    // because inspect gives its rows directly, not in a Result.
    OrderedJson out = OrderedJson::array();
    for (const auto& row : pr_queue::inspect(paths)) out.push_back(row.to_json());
    return out;
  };
  Reply reply = co_await on_pool_job(c, std::move(job));
  co_return reply;
}

asio::awaitable<Reply> github_repo_web_url(Call& c) {
  auto repo = c.arg<OsText>("repoPath");
  if (!repo) co_return Reply(std::unexpected(std::move(repo).error()));
  auto job = [repo = std::move(repo->value)]() -> Reply {
    auto url = github::repo_web_url(repo);
    // Having no URL is an answer, not a failure: the reply succeeds with null.
    return url ? OrderedJson(*url) : OrderedJson(nullptr);
  };
  Reply reply = co_await on_pool_job(c, std::move(job));
  co_return reply;
}

asio::awaitable<Reply> github_workspace_prs(Call& c) {
  auto repo = c.arg<OsText>("repoPath");
  if (!repo) co_return Reply(std::unexpected(std::move(repo).error()));
  auto job = [repo = std::move(repo->value)]() -> Reply {
    auto prs = github::workspace_prs(repo);
    if (!prs) return std::unexpected(std::move(prs).error());
    OrderedJson out = OrderedJson::array();
    for (const auto& p : *prs) out.push_back(p.to_json());
    return out;
  };
  Reply reply = co_await on_pool_job(c, std::move(job));
  co_return reply;
}

asio::awaitable<Reply> github_workspace_checks(Call& c) {
  auto repo = c.arg<OsText>("repoPath");
  if (!repo) co_return Reply(std::unexpected(std::move(repo).error()));
  // The job holds the runtime by pointer rather than the call itself; the runtime must outlive the
  // work on its pool.
  Runtime* rt = &c.app.runtime;
  auto job = [repo = std::move(repo->value), rt]() -> Reply {
    auto checks =
        github::workspace_checks(repo, [rt](std::function<std::optional<github::MergedPr>()> find) {
          // The search for a merged pull request is queued as separate pool work. This reply does
          // not wait for it, and a find is kept through record_merged_pr rather than added to the
          // checks answered here. An empty result records nothing.
          rt->post_blocking([find = std::move(find)] {
            if (auto merged = find()) github::record_merged_pr(*merged);
          });
        });
    if (!checks) return std::unexpected(std::move(checks).error());
    // The outer Result tells whether the lookup worked, the inner optional whether there is
    // anything to show, so a lookup without checks succeeds with null.
    return *checks ? (*checks)->to_json() : OrderedJson(nullptr);
  };
  Reply reply = co_await on_pool_job(c, std::move(job));
  co_return reply;
}

asio::awaitable<Reply> github_checkout_pr(Call& c) {
  auto a = checkout_args(c);
  if (!a) co_return Reply(std::unexpected(std::move(a).error()));
  auto job = [a = std::move(*a)] {
    return null_reply(pr_checkout::checkout_pr(a.repo, a.number, a.head_ref));
  };
  Reply reply = co_await on_pool_job(c, std::move(job));
  co_return reply;
}

asio::awaitable<Reply> github_checkout_pr_worktree(Call& c) {
  auto a = checkout_args(c);
  if (!a) co_return Reply(std::unexpected(std::move(a).error()));
  auto job = [a = std::move(*a)]() -> Reply {
    // Unlike the plain checkout, which answers null, this one answers the JSON of what
    // checkout_pr_worktree gave back.
    auto w = pr_checkout::checkout_pr_worktree(a.repo, a.number, a.head_ref);
    if (!w) return std::unexpected(std::move(w).error());
    return w->to_json();
  };
  Reply reply = co_await on_pool_job(c, std::move(job));
  co_return reply;
}

}  // namespace zindo::desktop::bodies
