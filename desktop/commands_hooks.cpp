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

// Keeps "no text" apart from "empty text": the first is null, the second an empty JSON string.
OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// For the coroutine bodies below, which hand an error back with co_return.
Reply failed(core::Error e) {
  return Reply(std::unexpected(std::move(e)));
}

}  // namespace

Reply install_agent_hook(Call&, args::install_agent_hook& a) {
  auto agent = a.agent;
  ZTRY(hooks::install(hooks::Places::current(), agent));
  return OrderedJson(nullptr);
}

Reply uninstall_agent_hook(Call&, args::uninstall_agent_hook& a) {
  auto agent = a.agent;
  ZTRY(hooks::uninstall(hooks::Places::current(), agent));
  return OrderedJson(nullptr);
}

Reply agent_hook_status(Call&, args::agent_hook_status& a) {
  auto agent = a.agent;
  return OrderedJson(hooks::status(hooks::Places::current(), agent));
}

Reply agent_hook_trusted(Call&, args::agent_hook_trusted& a) {
  // Called for its error alone, the path being dropped: an agent without a settings path gets an
  // error rather than a plain true or false.
  ZTRY(hooks::settings_path(hooks::Places::current(), a.agent));
  return OrderedJson(hooks::trusted(hooks::Places::current(), a.agent));
}

Reply graph_ground_hook(Call&, args::graph_ground_hook& a) {
  auto enable = a.enable;
  auto key = a.kgUrl;
  const auto places = hooks::Places::current();
  // Handled before the configuration is looked up, so grounding can be switched off even when the
  // graph or its MCP binary is gone.
  if (!enable) {
    ZTRY(hooks::disable_grounding(places));
    return OrderedJson(false);
  }
  // Without a path there are two causes, told apart by looking for the binary: found means the
  // graph is not set up, not found means the binary itself is missing.
  auto cfg = graph::mcp_config(key);
  if (!cfg.mcp_path)
    return core::fail(
        std::string(graph::find_mcp_binary() ? hooks::kGraphNotSetUp : hooks::kMcpNotFound));
  ZTRY(hooks::enable_grounding(places, *cfg.mcp_path, cfg.kg_url));
  // The answer is the state reached: true after enabling, false after disabling.
  return OrderedJson(true);
}

Reply capture_agent_session(Call&, args::capture_agent_session& a) {
  auto cmd = a.cmd;
  auto cwd = a.cwd;
  auto after = a.afterMs;
  auto exclude = a.exclude;
  return text_or_null(agent_session::capture(core::paths::home_dir(), cmd, cwd, after, exclude));
}

asio::awaitable<Reply> summarize_review(Call& c, args::summarize_review& a) {
  // Capturing by reference holds here because the coroutine, and with it the arguments, waits
  // until the job has finished.
  auto out = co_await c.app.runtime.blocking([&] { return summaries::summarize_review(a.text); });
  co_return text_or_null(out);
}

asio::awaitable<Reply> summarize_intent(Call& c, args::summarize_intent& a) {
  auto out = co_await c.app.runtime.blocking([&] { return summaries::summarize_intent(a.text); });
  // Two layers: the outer result carries a failure, answered as an error, and the inner optional
  // may be empty, answered as null.
  if (!out) co_return failed(std::move(out).error());
  co_return text_or_null(*out);
}

asio::awaitable<Reply> provenance_report(Call& c, args::provenance_report& a) {
  // Fetched first, so a missing database is reported before any session is refreshed.
  auto pool = c.state().pool();
  if (!pool) co_return failed(std::move(pool).error());
  // Awaited before the report is built, so that the report reads what the refresh has stored.
  co_await provenance::refresh_live(c.app);
  co_return co_await c.app.runtime.blocking(
      [&] { return provenance::report(*pool, a.from, a.to, a.limit); });
}

asio::awaitable<Reply> provenance_export(Call& c, args::provenance_export& a) {
  auto pool = c.state().pool();
  if (!pool) co_return failed(std::move(pool).error());
  // A bad destination or format is refused before the refresh and before anything is exported.
  if (auto checked = provenance::validate_export_path(a.dest, a.format); !checked)
    co_return failed(std::move(checked).error());
  co_await provenance::refresh_live(c.app);
  co_return co_await c.app.runtime.blocking(
      [&] { return provenance::export_to(*pool, a.from, a.to, a.format, a.dest); });
}

}  // namespace zindo::desktop::bodies
