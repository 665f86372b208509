// zindo-mcp: with no argument (or an unknown word) the agents' MCP server over standard
// input and output; with `brief`, `ground` or `endturn` an agent hook that never fails
// visibly; with `export`, `import` or `migrate` a maintenance command. Standard output is
// kept for protocol replies and command output; logs and reports go to standard error.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "kg/embed.hpp"
#include "kg/lib.hpp"
#include "kg/schema.hpp"
#include "mcp/config.hpp"
#include "mcp/env.hpp"
#include "mcp/export.hpp"
#include "mcp/hooks.hpp"
#include "mcp/protocol.hpp"

namespace zindo::mcp {
namespace {

constexpr const char* kTarget = "zindo_mcp";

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
  std::thread([kg, begun = std::chrono::steady_clock::now()] {
    if (auto r = kg.ensure_event_schema(); !r)
      core::log::warn(kTarget,
                      "kg_event schema ensure skipped (engine down?): " + r.error().message);
    // Its connection is left for the first call, which usually follows at once, and the
    // serving loop gives it back once the server has been quiet from its start; if that
    // moment has passed already, it goes back now. A request in flight keeps its own.
    if (std::chrono::steady_clock::now() - begun >= kIdleLinger) kg.pool().release_idle();
  }).detach();
  return serve_stdio(kg);
}

core::Result<void> run(const std::vector<std::string>& args) {
  auto filter = core::log::Filter::from_env("ZINDO_LOG", "warn");
  filter.add(kTarget, core::log::Level::Info);
  core::log::init(std::move(filter), core::log::fd_sink(2));
  // Every graph handle of the process gets the embedder; the hooks switch it off before
  // they connect, so they never load the model.
  kg::embed::install_graph_hooks();

  auto url = graph_url();
  std::string command = args.size() > 1 ? args[1] : "";
  bool hook = command == "brief" || command == "ground" || command == "endturn";
  // The hooks never fail visibly: without a URL `brief` prints its guidance alone.
  if (command == "brief") {
    brief(url ? std::optional(*url) : std::nullopt);
    return {};
  }
  if (hook) {
    if (url && command == "ground") ground(*url);
    if (url && command == "endturn") endturn(*url);
    return {};
  }
  if (!url) return std::unexpected(std::move(url).error());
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
