// The usage meter commands: the Claude and Codex account meters, Claude Code's local totals
// (with a two-minute reply cache) and its spend windows, the context-window meter, Grok and
// OpenCode. The scans and the account requests run on the blocking pool.
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "desktop/claude_code_usage.hpp"
#include "desktop/claude_context.hpp"
#include "desktop/claude_usage.hpp"
#include "desktop/codex_usage.hpp"
#include "desktop/command_bodies.hpp"
#include "desktop/graph.hpp"
#include "desktop/grok_usage.hpp"
#include "desktop/opencode_stats.hpp"

namespace zindo::desktop::bodies {

namespace usage = claude_code_usage;

namespace {

struct ReplyCache {
  std::mutex mutex;
  std::optional<std::pair<std::chrono::steady_clock::time_point, core::OrderedJson>> stored;
};

ReplyCache& usage_cache() {
  static ReplyCache* c = new ReplyCache();
  return *c;
}

ReplyCache& grok_cache() {
  static ReplyCache* c = new ReplyCache();
  return *c;
}

// The kept reply when it is younger than `max_age_s` whole seconds.
std::optional<core::OrderedJson> kept(ReplyCache& cache, int max_age_s) {
  std::lock_guard lock(cache.mutex);
  if (!cache.stored) return std::nullopt;
  auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                              cache.stored->first);
  if (age.count() > max_age_s) return std::nullopt;
  return cache.stored->second;
}

void keep(ReplyCache& cache, const core::OrderedJson& reply) {
  std::lock_guard lock(cache.mutex);
  cache.stored.emplace(std::chrono::steady_clock::now(), reply);
}

// The closure for the blocking pool: a scan that throws answers `prefix` and its description.
// A plain function: g++ 12 destroys capturing temporaries handed to a coroutine twice, so the
// coroutines keep the closure in a named local.
template <class F>
auto guarded(const char* prefix, F scan) {
  return [prefix, scan = std::move(scan)]() mutable -> Reply {
    try {
      return scan();
    } catch (const std::exception& e) {
      return core::fail(std::string(prefix) + e.what());
    } catch (...) {
      return core::fail(std::string(prefix) + "unknown failure");
    }
  };
}

// Built outside the coroutines: g++ 12 mishandles some temporaries inside them.
core::OrderedJson no_transcripts() {
  core::OrderedJson j;
  j["available"] = false;
  for (const char* k :
       {"tokens_input", "tokens_output", "tokens_cache_read", "tokens_cache_write", "tokens_total"})
    j[k] = 0;
  j["cost_usd"] = 0.0;
  j["fetched_at_ms"] = usage::now_ms();
  return j;
}

core::OrderedJson spend_reply(bool available, core::OrderedJson windows) {
  core::OrderedJson j;
  j["available"] = available;
  j["windows"] = std::move(windows);
  j["fetched_at_ms"] = usage::now_ms();
  return j;
}

}  // namespace

asio::awaitable<Reply> claude_code_usage(Call& c, args::claude_code_usage& a) {
  if (!a.force) {
    if (auto reply = kept(usage_cache(), 119)) co_return *reply;
  }
  auto projects = usage::projects_dir();
  if (!projects) co_return no_transcripts();
  auto task =
      guarded("usage scan panicked: ", [p = *projects]() -> Reply { return usage::aggregate(p); });
  Reply reply = co_await c.app.runtime.blocking(std::move(task));
  if (reply) keep(usage_cache(), *reply);
  co_return reply;
}

asio::awaitable<Reply> claude_spend_windows(Call& c, args::claude_spend_windows& a) {
  if (a.sinceMs.size() > 8) a.sinceMs.resize(8);
  if (a.sinceMs.empty()) co_return spend_reply(true, core::OrderedJson::array());
  auto projects = usage::projects_dir();
  if (!projects) co_return spend_reply(false, core::OrderedJson::array());
  auto task =
      guarded("spend scan panicked: ", [p = *projects, s = std::move(a.sinceMs)]() -> Reply {
        return usage::spend_windows(p, s);
      });
  Reply windows = co_await c.app.runtime.blocking(std::move(task));
  if (!windows) co_return windows;
  co_return spend_reply(true, std::move(*windows));
}

// The file work is small (tails of a few transcripts) and runs in the task itself.
asio::awaitable<Reply> claude_context_usage(Call&, args::claude_context_usage& a) {
  co_return claude_context::usage(a.sessionIds);
}

Reply claude_session_exists(Call&, args::claude_session_exists& a) {
  auto id = a.sessionId;
  return claude_context::session_exists(id);
}

asio::awaitable<Reply> grok_usage(Call& c, args::grok_usage& a) {
  if (!a.force) {
    if (auto reply = kept(grok_cache(), 59)) co_return *reply;
  }
  auto task = guarded("grok usage scan panicked: ", []() -> Reply {
    return grok_usage::aggregate(grok_usage::sessions_root());
  });
  Reply reply = co_await c.app.runtime.blocking(std::move(task));
  if (reply) keep(grok_cache(), *reply);
  co_return reply;
}

Reply opencode_stats(Call&) {
  auto stats = opencode_stats::stats();
  if (!stats) return std::unexpected(std::move(stats).error());
  return std::move(*stats);
}

// A fresh answer that shows money spent leaves a spend sample in the local graph, written
// after the answer went out; nothing waits for it or hears how it went.
Reply claude_usage(Call& c, args::claude_usage& a) {
  bool force = a.force;
  Runtime& runtime = c.app.runtime;
  auto answer = claude_usage::meter().fetch(force, [&runtime](const claude_usage::UsageSpend& s) {
    kg::UsageSnapshot sample{s.used_minor, s.limit_minor, s.currency, s.exponent};
    runtime.post_blocking([sample] { graph::record_usage_snapshot("claude", sample); });
  });
  if (!answer) return std::unexpected(std::move(answer).error());
  return answer->to_json();
}

Reply codex_usage(Call&, args::codex_usage& a) {
  bool force = a.force;
  auto answer = codex_usage::meter().fetch(force);
  if (!answer) return std::unexpected(std::move(answer).error());
  return answer->to_json();
}

}  // namespace zindo::desktop::bodies
