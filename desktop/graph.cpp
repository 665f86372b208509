#include "desktop/graph.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "kg/brief.hpp"
#include "kg/jsonl.hpp"
#include "kg/membership.hpp"
#include "kg/recall.hpp"
#include "kg/requests.hpp"
#include "kg/schema.hpp"
#include "pty/lib.hpp"

namespace zindo::desktop::graph {
namespace {

using core::fail;
using core::Result;

constexpr const char* kTarget = "zindo_desktop_lib::graph";
constexpr auto kProbeLimit = std::chrono::seconds(2);
constexpr auto kMembershipLimit = std::chrono::milliseconds(400);
constexpr auto kBackupFirstDelay = std::chrono::seconds(120);
constexpr auto kBackupInterval = std::chrono::seconds(21600);
constexpr int kSchemaAttempts = 5;
constexpr auto kSchemaPause = std::chrono::seconds(2);

std::mutex& pools_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, kg::KnowledgeGraph>& pools() {
  static auto* m = new std::map<std::string, kg::KnowledgeGraph>();
  return *m;
}

bool regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);  // follows symbolic links
}

}  // namespace

Result<kg::KnowledgeGraph> kg(const std::string& key) {
  std::string url = ZTRY(resolved_url(key));
  std::lock_guard lock(pools_mutex());
  auto& map = pools();
  if (auto it = map.find(url); it != map.end()) return it->second;
  auto handle = ZTRY(kg::KnowledgeGraph::connect_lazy(url));
  map.emplace(url, handle);
  return handle;
}

std::size_t cached_graphs() {
  std::lock_guard lock(pools_mutex());
  return pools().size();
}

Result<void> verify_connection(const std::string& url) {
  kg::pg::PoolOptions o;
  o.max_connections = 1;
  o.acquire_timeout = kProbeLimit;
  auto pool = ZTRY(kg::pg::Pool::open(url, o, true));
  auto r = pool->exec("SELECT value FROM kg_meta WHERE key = 'schema_version'");
  pool->close();
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

bool db_authenticated(const std::string& url) {
  // The probe runs on a thread of its own so that a server that never answers costs the
  // caller 2 s at most; the thread ends by itself when the connection gives up.
  auto done = std::make_shared<std::promise<bool>>();
  auto answer = done->get_future();
  try {
    std::thread([done, url] { done->set_value(verify_connection(url).has_value()); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  if (answer.wait_for(kProbeLimit) != std::future_status::ready) return false;
  return answer.get();
}

std::optional<std::string> find_mcp_binary() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    auto beside = exe.parent_path() / "zindo-mcp";
    if (regular_file(beside)) return core::utf8_lossy(beside.string());
  }
  if (regular_file("/usr/bin/which")) {
    core::process::Options o;
    o.err = core::process::Stream::Null;
    auto ran = core::process::run({"/usr/bin/which", "zindo-mcp"}, o);
    if (ran && ran->success()) {
      std::string found(core::trim_white_space(ran->out));
      if (!found.empty()) return found;
    }
  }
  if (const char* home = std::getenv("HOME")) {
    auto local = std::filesystem::path(home) / ".local" / "bin" / "zindo-mcp";
    if (regular_file(local)) return local.string();
  }
  return std::nullopt;
}

McpConfig mcp_config(const std::optional<std::string>& key) {
  std::string k = key.value_or(std::string(kLocalKey));
  auto url = resolved_url(k);
  if (!url) return {};
  return {find_mcp_binary(), is_local_key(k) ? std::string() : *url};
}

core::OrderedJson to_json(const McpConfig& c) {
  core::OrderedJson j = core::OrderedJson::object();
  j["mcp_path"] = c.mcp_path ? core::OrderedJson(*c.mcp_path) : core::OrderedJson(nullptr);
  j["kg_url"] = c.kg_url;
  return j;
}

asio::awaitable<void> ensure_telemetry_schema(std::optional<std::string> key) {
  std::string k = key.value_or(std::string(kLocalKey));
  for (int attempt = 1; attempt <= kSchemaAttempts; ++attempt) {
    auto handle = kg(k);
    if (handle && handle->ensure_event_schema()) co_return;
    if (attempt < kSchemaAttempts) co_await sleep_for(kSchemaPause);
  }
}

Result<kg::GraphStats> overview(const std::string& key,
                                const std::optional<std::string>& workspace_id) {
  return kg::workspace_stats(ZTRY(kg(key)), workspace_id);
}

Result<std::vector<kg::KgNeighbor>> node_neighbors(const std::string& key,
                                                   const std::string& node_id) {
  auto id = kg::args::parse_uuid(node_id);
  if (!id) return fail("UUID parsing failed: " + id.error().message);
  return kg::neighbors(ZTRY(kg(key)), *id);
}

Result<std::vector<kg::KgNode>> list_nodes(const std::string& key,
                                           const std::optional<std::string>& workspace_id,
                                           const std::optional<std::string>& kind,
                                           const std::optional<std::string>& query, int64_t limit) {
  return kg::list_nodes(ZTRY(kg(key)), workspace_id, kind, query, limit);
}

Result<kg::Subgraph> subgraph(const std::string& key,
                              const std::optional<std::string>& workspace_id, int64_t limit) {
  return kg::subgraph(ZTRY(kg(key)), workspace_id, limit);
}

Result<kg::RecallReport> recall(const std::string& key,
                                const std::optional<std::string>& workspace_id,
                                std::optional<int64_t> days) {
  auto g = ZTRY(kg(key));
  (void)g.ensure_event_schema();
  auto since = kg::window_start(days.value_or(30));
  kg::RecallReport r;
  r.passes = ZTRY(kg::recent_groundings(g, workspace_id, 40));
  r.top = ZTRY(kg::recall_counts(g, workspace_id, since, 200));
  r.stats = ZTRY(kg::recall_stats(g, workspace_id, since));
  return r;
}

Result<kg::InsightsSummary> insights(const std::string& key, int64_t days) {
  auto g = ZTRY(kg(key));
  (void)g.ensure_event_schema();
  return kg::insights_summary(g, kg::window_start(days));
}

Result<std::string> brief(const std::string& key, const std::string& workspace_id) {
  return kg::workspace_brief(ZTRY(kg(key)), workspace_id);
}

bool mirror_membership(const std::string& person_id, const std::string& org_id,
                       const std::string& org_name, const std::optional<Team>& team,
                       const std::string& role) {
  auto g = kg(std::string(kLocalKey));
  if (!g) return false;
  (void)g->ensure_event_schema();
  std::optional<kg::TeamRef> t;
  if (team) t = kg::TeamRef{team->id, team->name};
  return kg::mirror_membership(*g, person_id, org_id, org_name, t, role).has_value();
}

asio::awaitable<std::optional<Membership>> primary_membership(Runtime& runtime,
                                                              std::string person_id) {
  auto g = kg(std::string(kLocalKey));
  if (!g) co_return std::nullopt;
  // The query runs on the blocking pool; the task waits on a timer that the query's end
  // cuts short. Both touch the timer only on its strand.
  struct Wait {
    explicit Wait(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    std::mutex mu;
    bool done = false;
    std::optional<Membership> answer;
  };
  auto wait = std::make_shared<Wait>(runtime.executor());
  co_await asio::dispatch(wait->strand, asio::use_awaitable);
  wait->timer.expires_after(kMembershipLimit);
  runtime.post_blocking([wait, handle = *g, person_id] {
    auto r = handle.primary_membership(person_id);
    {
      std::lock_guard lock(wait->mu);
      wait->done = true;
      if (r && *r) wait->answer = Membership{(*r)->first, (*r)->second};
    }
    asio::post(wait->strand,
               [wait] { wait->timer.expires_at(asio::steady_timer::time_point::min()); });
  });
  std::error_code ended;  // cut short: operation_aborted
  co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ended));
  std::lock_guard lock(wait->mu);
  if (!wait->done) co_return std::nullopt;
  co_return wait->answer;
}

void record_outcome(const kg::OutcomeReq& req) {
  auto g = kg(std::string(kLocalKey));
  if (!g) return;
  (void)kg::record_outcome(*g, req);
}

void record_usage_snapshot(const std::string& source, const kg::UsageSnapshot& snapshot) {
  auto g = kg(std::string(kLocalKey));
  if (!g) return;
  kg::record_usage_snapshot(*g, source, snapshot);
}

std::filesystem::path backup_path() {
  return core::paths::shared_data_dir() / "graph-backup.jsonl";
}

void backup_once(const std::string& key) {
  auto g = kg(key);
  if (!g) return;
  auto path = backup_path();
  auto work = path;
  work.replace_extension("jsonl.partial");
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  int fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  kg::FdSink sink(fd, 8192);
  auto counts = kg::export_jsonl(*g, sink);
  if (!counts) {
    (void)sink.flush();
    ::close(fd);
    ::unlink(work.c_str());
    core::log::debug(kTarget, "graph backup skipped", {{"error", counts.error().message}});
    return;
  }
  ::close(fd);
  std::filesystem::rename(work, path, ec);
  if (ec) {
    core::log::warn(kTarget, "read the graph but could not write its backup",
                    {{"error", ec.message()}, {"path", path.string()}});
    return;
  }
  core::log::debug(kTarget, "backed up the graph",
                   {{"nodes", std::to_string(counts->nodes)},
                    {"edges", std::to_string(counts->edges)},
                    {"path", path.string()}});
}

void spawn_auto_backup(Runtime& runtime, std::string key) {
  runtime.spawn([](Runtime& rt, std::string k) -> asio::awaitable<void> {
    co_await sleep_for(kBackupFirstDelay);
    for (;;) {
      co_await rt.blocking([&k] {
        backup_once(k);
        return 0;
      });
      co_await sleep_for(kBackupInterval);
    }
  }(runtime, std::move(key)));
}

}  // namespace zindo::desktop::graph
