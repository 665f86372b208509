// zindo-mcp: with no argument (or an unknown word) the agents' MCP server over standard
// input and output; with `brief`, `ground` or `endturn` an agent hook that never fails
// visibly; with `export`, `import` or `migrate` a maintenance command. Standard output is
// kept for protocol replies and command output; logs and reports go to standard error.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "kg/lib.hpp"
#include "kg/schema.hpp"
#include "mcp/config.hpp"
#include "mcp/env.hpp"
#include "mcp/export.hpp"

namespace zindo::mcp {
namespace {

constexpr const char* kTarget = "zindo_mcp";

// What `brief` teaches the agent about the graph tools.
constexpr const char* kGuidance =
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

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// "Error: <message>", then the causes under "Caused by:".
std::string report(const core::Error& e) {
  std::string out = "Error: " + e.message + "\n";
  if (e.causes.empty()) return out;
  out += "\nCaused by:\n";
  for (size_t i = 0; i < e.causes.size(); ++i) {
    out += e.causes.size() == 1 ? "    " : "    " + std::to_string(i) + ": ";
    out += e.causes[i] + "\n";
  }
  return out;
}

core::Result<void> migrate() {
  auto given = var("ZINDO_KG_URL");
  if (!given) return core::fail("migrate requires an explicit administrative ZINDO_KG_URL");
  // Checked like every graph URL, so that the SQL client never reads other settings.
  auto url = ZTRY(validate_url(*given));
  ZTRY(kg::migrate_schema(url));
  write_all(2, "Graph schema is ready\n");
  return {};
}

core::Result<void> serve(const std::string& url) {
  auto kg = ZTRY(kg::KnowledgeGraph::connect_lazy(url));
  core::log::info(kTarget, "zindo-mcp ready");
  // The schema task runs beside the requests; nobody waits for it.
  std::thread([kg] {
    if (auto r = kg.ensure_event_schema(); !r)
      core::log::warn(kTarget,
                      "kg_event schema ensure skipped (engine down?): " + r.error().message);
  }).detach();
  // Until the JSON-RPC loop lands, the server reads its input to the end.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  if (std::cin.bad()) return core::fail("failed to read standard input");
  return {};
}

core::Result<void> run(const std::vector<std::string>& args) {
  auto filter = core::log::Filter::from_env("ZINDO_LOG", "warn");
  filter.add(kTarget, core::log::Level::Info);
  core::log::init(std::move(filter), core::log::fd_sink(2));

  auto url = graph_url();
  std::string command = args.size() > 1 ? args[1] : "";
  bool hook = command == "brief" || command == "ground" || command == "endturn";
  if (!url) {
    if (command == "brief") write_all(1, std::string(kGuidance) + "\n");
    if (hook) return {};
    return std::unexpected(std::move(url).error());
  }
  if (command == "brief") {
    write_all(1, std::string(kGuidance) + "\n");
    return {};
  }
  if (hook) return {};
  if (command == "export")
    return run_export(*url, args.size() > 2 ? std::optional(args[2]) : std::nullopt);
  if (command == "import") {
    if (args.size() < 3) {
      write_all(2, "usage: zindo-mcp import <path.jsonl>\n");
      std::fflush(nullptr);
      ::_exit(2);
    }
    return run_import(*url, args[2]);
  }
  if (command == "migrate") return migrate();
  return serve(*url);
}

}  // namespace
}  // namespace zindo::mcp

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int status = 0;
  if (auto r = zindo::mcp::run(args); !r) {
    zindo::mcp::write_all(2, zindo::mcp::report(r.error()));
    status = 1;
  }
  // Background work (the schema task, the embedder) is abandoned, not joined.
  std::fflush(nullptr);
  ::_exit(status);
}
