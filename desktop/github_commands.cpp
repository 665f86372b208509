// The GitHub commands: each decodes its arguments and runs its operation from github.hpp on
// the blocking pool (requests and `gh` block while they run). The token commands that the
// dispatcher answers on the delivering thread are plain bodies.
#include <exception>
#include <utility>

#include "desktop/command_bodies.hpp"
#include "desktop/github.hpp"

namespace zindo::desktop::bodies {

namespace {

// `guarded` picks among these overloads by the result type of its job. A success without a value
// becomes JSON null, so the caller can still tell it from an error.
Reply json_of(core::Result<void> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return core::OrderedJson(nullptr);
}
// Preferred over the template below because a non-template wins on an equal match; the template
// would not compile here, as a string has no `to_json`.
Reply json_of(core::Result<std::string> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return core::OrderedJson(std::move(*r));
}
template <class T>
Reply json_of(core::Result<T> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return r->to_json();
}
// A vector result matches both templates and the more specialized one is taken. Its elements need
// a `to_json`, so a vector of plain strings does not fit.
template <class T>
Reply json_of(core::Result<std::vector<T>> r) {
  if (!r) return std::unexpected(std::move(r).error());
  // Starts as an array so that an empty list is sent as [] and not as null.
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& x : *r) out.push_back(x.to_json());
  return out;
}

// The closure for the blocking pool. Tasks keep it in a named variable: g++ 12 mishandles
// temporaries with destructors inside a co_await expression.
template <class F>
auto guarded(F job) {
  // The conversion to JSON runs inside the try as well, so a standard exception from either the
  // operation or `to_json` becomes an error reply.
  return [job = std::move(job)]() mutable -> Reply {
    try {
      return json_of(job());
    } catch (const std::exception& e) {
      return core::fail(e.what());
    }
  };
}

// The pull request named by a repository key and "number".
struct PrArgs {
  std::string repo;
  std::uint64_t number = 0;
};
// The key differs by command: the queries send "ownerRepo", the actions send "repo". The
// repository is decoded first, so its error is the one reported when both arguments are bad.
core::Result<PrArgs> pr_args(Call& c, const char* repo_key) {
  PrArgs a;
  a.repo = ZTRY(c.arg<std::string>(repo_key));
  a.number = ZTRY(c.arg<std::uint64_t>("number"));
  return a;
}

}  // namespace

// Tells only that some candidate token exists; it does not ask whether GitHub accepts it.
Reply has_github_token(Call&) {
  return core::OrderedJson(!github::candidate_tokens().empty());
}

Reply github_store_pat(Call& c) {
  std::string token = ZTRY(c.arg<std::string>("token"));
  return json_of(github::store_pat(token));
}

Reply github_disconnect(Call&) {
  return json_of(github::disconnect());
}

asio::awaitable<Reply> github_check(Call& c) {
  // `check` returns JSON and not a result, so `json_of` has no overload for it and `guarded`
  // cannot wrap it.
  auto task = []() -> Reply { return github::check(); };
  Reply reply = co_await c.app.runtime.blocking(std::move(task));
  co_return reply;
}

asio::awaitable<Reply> github_oauth_start(Call& c) {
  auto id = c.arg<std::string>("clientId");
  // A coroutine may not use a plain return, so argument errors are tested and sent back with
  // co_return.
  if (!id) co_return Reply(std::unexpected(std::move(id).error()));
  auto task = guarded([id = std::move(*id)] { return github::oauth_device_start(id); });
  Reply reply = co_await c.app.runtime.blocking(std::move(task));
  co_return reply;
}

// The poll waits on the runtime's timer; each request runs on the blocking pool.
asio::awaitable<Reply> github_oauth_poll(Call& c) {
  auto id = c.arg<std::string>("clientId");
  if (!id) co_return Reply(std::unexpected(std::move(id).error()));
  auto code = c.arg<std::string>("deviceCode");
  if (!code) co_return Reply(std::unexpected(std::move(code).error()));
  auto interval = c.arg<std::uint64_t>("interval");
  if (!interval) co_return Reply(std::unexpected(std::move(interval).error()));
  // Lives in the coroutine's frame across all rounds, so the deadline and the current wait carry
  // over from one request to the next.
  github::DevicePoll poll(std::move(*id), std::move(*code), *interval,
                          github::DevicePoll::Clock::now());
  while (true) {
    // Expiry is tested before the wait, not after it: with the deadline at 900 s and a wait of 5
    // s, a test at 898 s passes and the request goes out at about 903 s.
    if (poll.expired(github::DevicePoll::Clock::now()))
      co_return Reply(core::fail("authorization timed out"));
    // Read anew each round, as `feed` is free to change it. The first request waits too.
    std::chrono::steady_clock::duration wait = poll.wait();
    co_await sleep_for(wait);
    // Capturing by reference works because the coroutine stays suspended until the step's result
    // arrives. `feed` belongs on the pool with the request, since it stores a received token.
    auto step = [&poll] { return poll.feed(poll.request()); };
    auto end = co_await c.app.runtime.blocking(std::move(step));
    // Empty means poll again. A failed request does not end the loop by itself; `feed` decides.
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

asio::awaitable<Reply> github_pr_details(Call& c) {
  auto a = pr_args(c, "ownerRepo");
  if (!a) co_return Reply(std::unexpected(std::move(a).error()));
  auto task = guarded([a = *a] { return github::pr_details(a.repo, a.number); });
  Reply reply = co_await c.app.runtime.blocking(std::move(task));
  co_return reply;
}

asio::awaitable<Reply> github_pr_diff(Call& c) {
  auto a = pr_args(c, "ownerRepo");
  if (!a) co_return Reply(std::unexpected(std::move(a).error()));
  // The diff is text, so the reply is one JSON string and not an object.
  auto task = guarded([a = *a] { return github::pr_diff(a.repo, a.number); });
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

asio::awaitable<Reply> github_approve_pr(Call& c) {
  auto a = pr_args(c, "repo");
  if (!a) co_return Reply(std::unexpected(std::move(a).error()));
  // Two layers: the outer one holds a decoding error, the inner one is empty when no review text
  // was given. Only the outer one is removed below, so `approve_pr` sees the difference between no
  // text and an empty text.
  auto body = c.arg<std::optional<std::string>>("body");
  if (!body) co_return Reply(std::unexpected(std::move(body).error()));
  auto task = guarded([a = *a, b = *body] { return github::approve_pr(a.repo, a.number, b); });
  Reply reply = co_await c.app.runtime.blocking(std::move(task));
  co_return reply;
}

asio::awaitable<Reply> github_merge_pr(Call& c) {
  auto a = pr_args(c, "repo");
  if (!a) co_return Reply(std::unexpected(std::move(a).error()));
  auto method = c.arg<std::string>("method");
  if (!method) co_return Reply(std::unexpected(std::move(method).error()));
  // The method is handed on as received; no check of its value is made at this level.
  auto task = guarded([a = *a, m = *method] { return github::merge_pr(a.repo, a.number, m); });
  Reply reply = co_await c.app.runtime.blocking(std::move(task));
  co_return reply;
}

asio::awaitable<Reply> github_update_pr_branch(Call& c) {
  auto a = pr_args(c, "repo");
  if (!a) co_return Reply(std::unexpected(std::move(a).error()));
  auto task = guarded([a = *a] { return github::update_pr_branch(a.repo, a.number); });
  Reply reply = co_await c.app.runtime.blocking(std::move(task));
  co_return reply;
}

}  // namespace zindo::desktop::bodies
