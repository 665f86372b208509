/*
 * Gives an agent graph context on standard output and logs its hook events, with graph work run
 * under a deadline. The three entry points share one path: switch the embedder off, get a handle
 * from open_graph, then pass the slow call to until, which yields nothing once its time is up. A
 * step that yields nothing ends the hook early, so text already printed stands and later steps are
 * skipped. Workspace and identity come from environment variables, not from the hook's input.
 */
#include "mcp/hooks.hpp"

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <thread>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "kg/brief.hpp"
#include "kg/context.hpp"
#include "kg/embed.hpp"
#include "kg/events.hpp"
#include "kg/lib.hpp"
#include "kg/requests.hpp"
#include "mcp/env.hpp"

namespace zindo::mcp {

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const without it would be private to this file.
const std::string_view kGuidance =
    "The zindo-graph MCP tools are your shared, persistent memory for this project and the "
    "people on it. It is the source of truth for prior decisions, context, and preferences "
    "\u2014 shared live with every other agent and teammate on this project.\n"
    "This is NOT your built-in/session memory. When you are asked to recall anything (a past "
    "decision, someone's preference, earlier work, why something was done), query the graph "
    "with kg.query. Do not answer 'nothing is recorded' from any other memory feature without "
    "checking kg.query first. Relevant graph knowledge is also injected automatically with "
    "each of your prompts \u2014 treat an injected 'zindo Graph' block as recall you should "
    "honor.\n"
    "Before significant changes to a file, run kg.about_file on it \u2014 it returns every "
    "decision, failed attempt, and note recorded about that file.\n"
    "Record continuously as you work, not just at the end:\n"
    "- kg.write_decision when you settle a non-trivial choice (library, pattern, API shape, "
    "trade-off), with your reasoning and what you rejected. ALWAYS pass `files` (paths it "
    "governs); pass `supersedes` (a label fragment is fine) when it replaces a "
    "differently-titled decision.\n"
    "- kg.record_attempt when something fails or only partly works, so nobody repeats it. "
    "Pass `files` and, when it was in service of a decision, `relates_to` with that "
    "decision's label.\n"
    "- kg.remember for reusable facts, conventions, invariants, and a person's stated "
    "preferences \u2014 with `files` when it concerns specific code.\n"
    "- kg.forget when recorded knowledge turns out to be wrong or obsolete and there is no "
    "replacement \u2014 it stops surfacing, with your reason kept.\n"
    "Titles are identity: writing a label that already exists UPDATES that note in place "
    "\u2014 re-use titles to keep knowledge current instead of piling up near-duplicates. "
    "Inside any body you can write [[another note's title]] to link it; `files` and "
    "`relates_to` draw ABOUT/RELATES_TO edges automatically, so you never look up node IDs. "
    "kg.link (labels work) is only for connections you notice after the fact.\n"
    "When you finish, make sure the decisions and dead ends from this session are in the "
    "graph so the next agent can pick up exactly where you left off.";

namespace {

using Clock = std::chrono::steady_clock;
// The limits add up within one hook: ground may wait 1500 ms for its pack and then 500 ms for its
// event, 2 seconds in all.
constexpr auto kLookupLimit = std::chrono::milliseconds(1500);
constexpr auto kEventLimit = std::chrono::milliseconds(500);
// Counted in UTF-8 bytes after trimming, not in characters: "fix the bug" has 11 and is skipped,
// "fix the bugs" has 12 and is looked up.
constexpr size_t kMinPromptBytes = 12;

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Standard output to a pipe is normally block-buffered, so without the flush the guidance would
  // sit in memory while the brief is looked up.
  std::fflush(stdout);
}

// Runs `work` on its own detached thread and waits for its value until `deadline`. Work
// still running then is abandoned: the process ends soon after without waiting for it.
template <typename F>
auto until(Clock::time_point deadline, F work) -> std::optional<decltype(work())> {
  using T = decltype(work());
  // Shared with the thread, so work that finishes after the deadline still has a live promise to
  // set. A future from std::async would instead block in its destructor until the work ended.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // The thread can outlive the caller's frame, so `work` must own what it captures; callers
  // capture by value.
  std::thread([promise, work = std::move(work)]() mutable { promise->set_value(work()); }).detach();
  if (future.wait_until(deadline) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::optional<kg::KnowledgeGraph> open_graph(const std::string& url) {
  auto g = kg::KnowledgeGraph::connect_lazy(url);
  if (!g) return std::nullopt;
  return *g;
}

kg::EventReq hook_event(std::string operation, kg::EventKind kind) {
  kg::EventReq e(std::move(operation), kind);
  e.workspace_id = var("ZINDO_WORKSPACE_ID");
  e.agent_id = var("ZINDO_AGENT_NAME");
  // The pane id stands in only when no agent name is set.
  if (!e.agent_id) e.agent_id = var("ZINDO_PANE_ID");
  e.person_id = var("ZINDO_PERSON_ID");
  e.org_id = var("ZINDO_ORG_ID");
  e.team_id = var("ZINDO_TEAM_ID");
  return e;
}

// The lambda returns true because until needs a value to carry. That result is dropped, so a
// timeout goes unreported.
void log_within_limit(const kg::KnowledgeGraph& graph, kg::EventReq event) {
  until(Clock::now() + kEventLimit, [graph, event = std::move(event)]() mutable {
    kg::log_event(graph, std::move(event));
    return true;
  });
}

// The hook's "prompt" member, or the empty text for anything else.
std::string prompt_of(const std::string& input) {
  auto j = core::JsonValue::parse(input);
  if (!j) return {};
  const core::JsonValue* prompt = j->find("prompt");
  return prompt && prompt->string() ? *prompt->string() : std::string();
}

}  // namespace

void brief(const std::optional<std::string>& url) {
  kg::embed::disable();
  print(std::string(kGuidance) + "\n");
  if (!url) return;
  auto workspace = var("ZINDO_WORKSPACE_ID");
  if (!workspace) return;
  auto graph = open_graph(*url);
  if (!graph) return;
  auto text = until(Clock::now() + kLookupLimit,
                    [g = *graph, ws = *workspace] { return kg::workspace_brief(g, ws); });
  if (!text) return;
  auto trimmed = core::trim_white_space(*text);
  // The guidance already ended its line, so this leading line feed leaves a blank line between the
  // two texts.
  if (!trimmed.empty()) print("\n" + std::string(trimmed) + "\n");
}

void ground(const std::string& url) {
  kg::embed::disable();
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (std::cin.bad() || !core::is_valid_utf8(input)) return;
  std::string prompt = prompt_of(input);
  auto trimmed = core::trim_white_space(prompt);
  // Input without a usable prompt arrives here as empty text and stops at the length test.
  if (trimmed.size() < kMinPromptBytes || trimmed.starts_with("/")) return;  // slash command

  auto workspace = var("ZINDO_WORKSPACE_ID");
  auto graph = open_graph(url);
  if (!graph) return;
  // A missing workspace is passed on, whereas brief stops there. The prompt goes in untrimmed;
  // trimming serves only the tests above.
  auto pack = until(Clock::now() + kLookupLimit, [g = *graph, workspace, prompt] {
    return kg::context_pack(g, workspace, prompt);
  });
  if (!pack) return;
  // An empty pack prints nothing but is still logged; a lookup that timed out is not.
  if (!pack->text.empty()) print(pack->text + "\n");

  auto event = hook_event("ground", kg::EventKind::Ground);
  // Counted before the next line moves the ids away: three ids give 3 hits, while a count taken
  // afterwards would no longer be reliable.
  event.grounding_hits = static_cast<int32_t>(pack->fact_ids.size());
  event.fact_ids = std::move(pack->fact_ids);
  log_within_limit(*graph, std::move(event));
}

void endturn(const std::string& url) {
  kg::embed::disable();
  auto graph = open_graph(url);
  if (!graph) return;
  log_within_limit(*graph, hook_event("turn_end", kg::EventKind::Turn));
}

}  // namespace zindo::mcp
