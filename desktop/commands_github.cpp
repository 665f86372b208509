// The GitHub commands: each decodes its arguments and runs its operation from github.hpp on
// the blocking pool (requests and `gh` block while they run). The token commands that the
// dispatcher answers on the delivering thread are plain bodies.
#include <exception>
#include <utility>

#include "desktop/command_bodies.hpp"
#include "desktop/github.hpp"

namespace zindo::desktop::bodies {

namespace {

// A success without a value is answered as JSON null. A failure leaves through the error side of
// the Reply, so null never stands for an error here.
Reply json_of(core::Result<void> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return core::OrderedJson(nullptr);
}
// Being plain functions, this overload and the one for void win over the templates below, so a
// string needs no to_json().
Reply json_of(core::Result<std::string> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return core::OrderedJson(std::move(*r));
}
// For results whose type has its own to_json(). guarded() picks the overload from the type its job
// returns, so a new operation needs no code here if its result fits one of these shapes.
template <class T>
Reply json_of(core::Result<T> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return r->to_json();
}
// More specialised than the template above, so vectors land here. The order of the items is kept,
// and an empty vector answers [] rather than null.
template <class T>
Reply json_of(core::Result<std::vector<T>> r) {
  if (!r) return std::unexpected(std::move(r).error());
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& x : *r) out.push_back(x.to_json());
  return out;
}

// The closure for the blocking pool. Tasks keep it in a named variable: g++ 12 mishandles
// temporaries with destructors inside a co_await expression.
template <class F>
auto guarded(F job) {
  // The job is moved in, so the closure owns what the job captured by value. It is mutable because
  // a job may change or move out its own captures when it runs.
  return [job = std::move(job)]() mutable -> Reply {
    try {
      return json_of(job());
    } catch (const std::exception& e) {
      return core::fail(e.what());
    }
  };
}

}  // namespace

Reply has_github_token(Call&) {
  // A non-empty list of candidates is enough for true; this body makes no request to try one out.
  return core::OrderedJson(!github::candidate_tokens().empty());
}

Reply github_store_pat(Call&, args::github_store_pat& a) {
  std::string token = a.token;
  return json_of(github::store_pat(token));
}

Reply github_disconnect(Call&) {
  return json_of(github::disconnect());
}

asio::awaitable<Reply> github_check(Call& c) {
  // check() already gives something a Reply can hold, so this task goes without json_of and
  // guarded.
  auto task = []() -> Reply { return github::check(); };
  Reply reply = co_await c.app.runtime.blocking(std::move(task));
  co_return reply;
}

asio::awaitable<Reply> github_oauth_start(Call& c, args::github_oauth_start& a) {
  // The client id moves into the closure, so the job on the pool does not reach back into the
  // arguments.
  auto task = guarded([id = std::move(a.clientId)] { return github::oauth_device_start(id); });
  Reply reply = co_await c.app.runtime.blocking(std::move(task));
  co_return reply;
}

// The poll waits on the runtime's timer; each request runs on the blocking pool.
asio::awaitable<Reply> github_oauth_poll(Call& c, args::github_oauth_poll& a) {
  // Lives in the coroutine's frame, so its state carries over from one round to the next while the
  // coroutine is suspended.
  github::DevicePoll poll(std::move(a.clientId), std::move(a.deviceCode), a.interval,
                          github::DevicePoll::Clock::now());
  while (true) {
    // Tested at the start of a round, before the wait. If the time runs out during the wait, that
    // round still makes its request, and the next one ends here.
    if (poll.expired(github::DevicePoll::Clock::now()))
      co_return Reply(core::fail("authorization timed out"));
    // Asked again each round, after feed() has seen the previous response.
    std::chrono::steady_clock::duration wait = poll.wait();
    co_await sleep_for(wait);
    // The reference to poll holds because the coroutine stays suspended until the step is done;
    // for the same reason two steps never overlap.
    auto step = [&poll] { return poll.feed(poll.request()); };
    auto end = co_await c.app.runtime.blocking(std::move(step));
    // Empty means go on polling. A value ends the loop, whether it holds a success or an error.
    if (end) {
      Reply reply = json_of(std::move(*end));
      co_return reply;
    }
  }
}

asio::awaitable<Reply> github_list_prs(Call& c) {
  auto task = guarded([] { return github::list_prs(); });
  Reply reply = co_await c.app.runtime.blocking(std::move(task));
  co_return reply;
}

asio::awaitable<Reply> github_pr_details(Call& c, args::github_pr_details& a) {
  auto task = guarded([a] { return github::pr_details(a.ownerRepo, a.number); });
  Reply reply = co_await c.app.runtime.blocking(std::move(task));
  co_return reply;
}

asio::awaitable<Reply> github_pr_diff(Call& c, args::github_pr_diff& a) {
  auto task = guarded([a] { return github::pr_diff(a.ownerRepo, a.number); });
  Reply reply = co_await c.app.runtime.blocking(std::move(task));
  co_return reply;
}

asio::awaitable<Reply> github_list_repos(Call& c) {
  auto task = guarded([] { return github::list_repos(); });
  Reply reply = co_await c.app.runtime.blocking(std::move(task));
  co_return reply;
}

asio::awaitable<Reply> github_list_friends(Call& c) {
  auto task = guarded([] { return github::list_mutual_follows(); });
  Reply reply = co_await c.app.runtime.blocking(std::move(task));
  co_return reply;
}

asio::awaitable<Reply> github_approve_pr(Call& c, args::github_approve_pr& a) {
  auto task = guarded([a] { return github::approve_pr(a.repo, a.number, a.body); });
  Reply reply = co_await c.app.runtime.blocking(std::move(task));
  co_return reply;
}

asio::awaitable<Reply> github_merge_pr(Call& c, args::github_merge_pr& a) {
  auto task = guarded([a] { return github::merge_pr(a.repo, a.number, a.method); });
  Reply reply = co_await c.app.runtime.blocking(std::move(task));
  co_return reply;
}

asio::awaitable<Reply> github_update_pr_branch(Call& c, args::github_update_pr_branch& a) {
  auto task = guarded([a] { return github::update_pr_branch(a.repo, a.number); });
  Reply reply = co_await c.app.runtime.blocking(std::move(task));
  co_return reply;
}

}  // namespace zindo::desktop::bodies
