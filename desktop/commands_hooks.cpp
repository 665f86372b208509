// The agent hook commands: lifecycle hooks and grounding in the agents' settings, capture of
// an agent's own session, summaries through the Claude Code command line, and the
// provenance report and export.
#include "core/paths.hpp"
#include "desktop/agent_session.hpp"
#include "desktop/command_bodies.hpp"
#include "desktop/graph.hpp"
#include "desktop/hooks.hpp"
#include "desktop/hooks_ground.hpp"
#include "desktop/provenance.hpp"
#include "desktop/summaries.hpp"

namespace zindo::desktop::bodies {
namespace {

using core::OrderedJson;

OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

Reply failed(core::Error e) {
  return Reply(std::unexpected(std::move(e)));
}

}  // namespace

Reply install_agent_hook(Call& c) {
  auto agent = ZTRY(c.arg<std::string>("agent"));
  ZTRY(hooks::install(hooks::Places::current(), agent));
  return OrderedJson(nullptr);
}

Reply uninstall_agent_hook(Call& c) {
  auto agent = ZTRY(c.arg<std::string>("agent"));
  ZTRY(hooks::uninstall(hooks::Places::current(), agent));
  return OrderedJson(nullptr);
}

Reply agent_hook_status(Call& c) {
  auto agent = ZTRY(c.arg<std::string>("agent"));
  return OrderedJson(hooks::status(hooks::Places::current(), agent));
}

Reply graph_ground_hook(Call& c) {
  auto enable = ZTRY(c.arg<bool>("enable"));
  auto key = ZTRY(c.arg<std::optional<std::string>>("kgUrl"));
  const auto places = hooks::Places::current();
  if (!enable) {
    ZTRY(hooks::disable_grounding(places));
    return OrderedJson(false);
  }
  auto cfg = graph::mcp_config(key);
  if (!cfg.mcp_path) return core::fail(std::string(hooks::kMcpNotFound));
  ZTRY(hooks::enable_grounding(places, *cfg.mcp_path, cfg.kg_url));
  return OrderedJson(true);
}

Reply capture_agent_session(Call& c) {
  auto cmd = ZTRY(c.arg<std::string>("cmd"));
  auto cwd = ZTRY(c.arg<std::string>("cwd"));
  auto after = ZTRY(c.arg<std::int64_t>("afterMs"));
  auto exclude = ZTRY(c.arg<std::vector<std::string>>("exclude"));
  return text_or_null(agent_session::capture(core::paths::home_dir(), cmd, cwd, after, exclude));
}

asio::awaitable<Reply> summarize_review(Call& c) {
  auto text = c.arg<std::string>("text");
  if (!text) co_return failed(std::move(text).error());
  auto out = co_await c.app.runtime.blocking([&] { return summaries::summarize_review(*text); });
  co_return text_or_null(out);
}

asio::awaitable<Reply> summarize_intent(Call& c) {
  auto text = c.arg<std::string>("text");
  if (!text) co_return failed(std::move(text).error());
  auto out = co_await c.app.runtime.blocking([&] { return summaries::summarize_intent(*text); });
  if (!out) co_return failed(std::move(out).error());
  co_return text_or_null(*out);
}

asio::awaitable<Reply> provenance_report(Call& c) {
  auto from = c.arg<std::int64_t>("from");
  if (!from) co_return failed(std::move(from).error());
  auto to = c.arg<std::int64_t>("to");
  if (!to) co_return failed(std::move(to).error());
  auto limit = c.arg<std::optional<std::int64_t>>("limit");
  if (!limit) co_return failed(std::move(limit).error());
  auto pool = c.state().pool();
  if (!pool) co_return failed(std::move(pool).error());
  co_await provenance::refresh_live(c.app);
  co_return co_await c.app.runtime.blocking(
      [&] { return provenance::report(*pool, *from, *to, *limit); });
}

asio::awaitable<Reply> provenance_export(Call& c) {
  auto from = c.arg<std::int64_t>("from");
  if (!from) co_return failed(std::move(from).error());
  auto to = c.arg<std::int64_t>("to");
  if (!to) co_return failed(std::move(to).error());
  auto format = c.arg<std::string>("format");
  if (!format) co_return failed(std::move(format).error());
  auto dest = c.arg<std::string>("dest");
  if (!dest) co_return failed(std::move(dest).error());
  auto pool = c.state().pool();
  if (!pool) co_return failed(std::move(pool).error());
  if (auto checked = provenance::validate_export_path(*dest, *format); !checked)
    co_return failed(std::move(checked).error());
  co_await provenance::refresh_live(c.app);
  co_return co_await c.app.runtime.blocking(
      [&] { return provenance::export_to(*pool, *from, *to, *format, *dest); });
}

}  // namespace zindo::desktop::bodies
