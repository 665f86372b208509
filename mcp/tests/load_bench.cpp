// Many agents on one graph: 40, 120 and 500 real zindo-mcp processes, each on its own
// standard input, calling kg.remember and kg.query in turn against one database of a
// throwaway cluster with max_connections 100 that the benchmark starts itself, directly and
// through PgBouncer in transaction mode. Reports calls answered and failed, the p50 and p99
// of the call latency (from the request's write to its reply), the same for each server's
// first call (which opens its connection), and how long the handshakes took.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/support/test_support.hpp"
#include "kg/lib.hpp"
#include "kg/schema.hpp"
#include "kg/tests/kg_test_util.hpp"
#include "mcp/tests/pgbouncer_util.hpp"
#include "mcp/tests/server_util.hpp"

namespace zindo::mcp {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";

// Runs `command` (a shell line); as root through runuser as the postgres user.
int sh(const std::string& command) {
  std::string line = ::geteuid() == 0 ? "runuser -u postgres -- " + command : command;
  return std::system((line + " >/dev/null 2>&1").c_str());
}

// A PostgreSQL 15 cluster of its own with the server's default max_connections (100),
// password-checked and on loopback only; stopped and removed when the object ends.
class Cluster {
 public:
  Cluster() {
    ::chmod(dir_.path().c_str(), 0755);
    const auto data = dir_.path() / "data";
    zindo::testing::write_file(dir_.path() / "pw", password_ + "\n");
    if (::geteuid() == 0) sh_chown();
    if (sh(std::string(kPgBin) + "/initdb --no-sync -D " + data.string() +
           " -U postgres --auth=scram-sha-256 --pwfile=" + (dir_.path() / "pw").string()) != 0)
      return;
    port_ = testing::free_loopback_port();
    pid_ = ::fork();
    if (pid_ == 0) {
      int log = ::open((dir_.path() / "postgres.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      std::string bin = std::string(kPgBin) + "/postgres";
      std::string port = std::to_string(port_);
      std::string sock = dir_.path().string();
      if (::geteuid() == 0)
        ::execl("/usr/sbin/runuser", "runuser", "-u", "postgres", "--", bin.c_str(), "-D",
                data.c_str(), "-p", port.c_str(), "-k", sock.c_str(), "-c",
                "listen_addresses=127.0.0.1", "-c", "max_connections=100", "-c", "fsync=off", "-c",
                "synchronous_commit=off", "-c", "full_page_writes=off", nullptr);
      else
        ::execl(bin.c_str(), bin.c_str(), "-D", data.c_str(), "-p", port.c_str(), "-k",
                sock.c_str(), "-c", "listen_addresses=127.0.0.1", "-c", "max_connections=100", "-c",
                "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off", nullptr);
      ::_exit(127);
    }
    const std::string isready = std::string(kPgBin) + "/pg_isready -q -h 127.0.0.1 -p " +
                                std::to_string(port_) + " >/dev/null 2>&1";
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline && !ready_) {
      ready_ = std::system(isready.c_str()) == 0;
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~Cluster() {
    // The postmaster's own pid (not runuser's), from its pid file.
    std::ifstream pidfile(dir_.path() / "data" / "postmaster.pid");
    pid_t postmaster = 0;
    pidfile >> postmaster;
    if (postmaster > 0) ::kill(postmaster, SIGINT);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  std::string url(const std::string& db = "postgres") const {
    return "postgres://postgres:" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/" + db;
  }

 private:
  void sh_chown() { std::system(("chown -R postgres " + dir_.path().string()).c_str()); }
  zindo::testing::TempDir dir_;
  std::string password_ = "load-bench-" + std::to_string(::getpid());
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

struct Figures {
  long answered = 0, failed = 0;
  double p50_ms = 0, p99_ms = 0;
  // Each server's first call, which also opens its connection: all of them at one moment.
  double first_p50_ms = 0, first_p99_ms = 0;
  double ready_s = 0;  // from the start of the handshakes until every server had answered
  std::string first_failure;
};

// `servers` zindo-mcp processes, each making `calls` calls (remember and query in turn).
Figures run_load(const std::string& url, int servers, int calls) {
  std::vector<std::unique_ptr<testing::Server>> procs;
  procs.reserve(static_cast<size_t>(servers));
  for (int i = 0; i < servers; ++i)
    procs.push_back(std::make_unique<testing::Server>(
        testing::Vars{{"ZINDO_KG_URL", url},
                      {"ZINDO_WORKSPACE_ID", "ws-" + std::to_string(i % 10)},
                      {"ZINDO_AGENT_NAME", "agent-" + std::to_string(i)},
                      {"ZINDO_EMBED_HUB", "http://127.0.0.1:1"},
                      {"ZINDO_LOG", "error"}}));
  std::mutex mu;
  std::vector<double> samples;
  Figures f;
  std::vector<double> firsts;
  std::atomic<bool> go{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> drivers;
  auto started = Clock::now();
  for (int i = 0; i < servers; ++i) {
    drivers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // As every MCP client does, the session opens with the handshake; the calls begin
      // once every server has answered its own, all at the same moment.
      auto& server = *procs[static_cast<size_t>(i)];
      server.ask(R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":)"
                 R"({"protocolVersion":"2024-11-05","capabilities":{},)"
                 R"("clientInfo":{"name":"load","version":"1"}}})");
      server.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                  "\n");
      ready.fetch_add(1);
      while (ready.load() < servers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::vector<double> mine;
      long ok = 0, bad = 0;
      std::string failure;
      for (int c = 0; c < calls; ++c) {
        std::string req =
            c % 2 == 0 ? testing::call(c, "kg.remember",
                                       R"({"label":"load note )" + std::to_string(i) + "-" +
                                           std::to_string(c) + R"(","body":"a fact under load"})")
                       : testing::call(c, "kg.query", R"({"query":"fact under load","limit":5})");
        auto t0 = Clock::now();
        std::string reply = procs[static_cast<size_t>(i)]->ask(req);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (reply.find("\"result\"") != std::string::npos &&
            reply.find("\"isError\":true") == std::string::npos) {
          ++ok;
        } else {
          ++bad;
          if (failure.empty()) failure = reply.substr(0, 300);
        }
      }
      std::lock_guard lock(mu);
      if (!mine.empty()) firsts.push_back(mine.front());
      samples.insert(samples.end(), mine.begin(), mine.end());
      f.answered += ok;
      f.failed += bad;
      if (f.first_failure.empty()) f.first_failure = failure;
    });
  }
  go = true;
  while (ready.load() < servers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  f.ready_s = std::chrono::duration<double>(Clock::now() - started).count();
  for (auto& t : drivers) t.join();
  // Each server's input is also open in the servers started after it, so none would see its
  // end: they are stopped instead.
  procs.clear();
  auto at = [](std::vector<double>& v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
  };
  f.p50_ms = at(samples, 0.50);
  f.p99_ms = at(samples, 0.99);
  f.first_p50_ms = at(firsts, 0.50);
  f.first_p99_ms = at(firsts, 0.99);
  return f;
}

Cluster& cluster() {
  static Cluster c;
  return c;
}

// Arguments: servers, calls per server, through PgBouncer (1) or directly (0).
void BM_ManyServersOneDatabase(benchmark::State& state) {
  rlimit fds{};
  ::getrlimit(RLIMIT_NOFILE, &fds);
  fds.rlim_cur = fds.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &fds);
  Cluster& c = cluster();
  if (!c.ready()) {
    state.SkipWithError("cannot start the throwaway cluster");
    return;
  }
  const int servers = static_cast<int>(state.range(0));
  const int calls = static_cast<int>(state.range(1));
  const bool pooled = state.range(2) != 0;
  std::string db = zindo::testing::fresh_database(c.url(), "load");
  if (auto m = kg::migrate_schema(db); !m) {
    state.SkipWithError(m.error().message.c_str());
    return;
  }
  std::unique_ptr<testing::PgBouncer> bouncer;
  std::string url = db;
  if (pooled) {
    // 40 server connections: well inside the cluster's 100, leaving room for the rest.
    bouncer = std::make_unique<testing::PgBouncer>(c.url(), 40, 2000);
    if (!bouncer->ready()) {
      state.SkipWithError("cannot start PgBouncer");
      return;
    }
    url = bouncer->url(kg::testing::database_name(db));
  }
  Figures f;
  for (auto _ : state) {
    auto t0 = Clock::now();
    f = run_load(url, servers, calls);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["answered"] = static_cast<double>(f.answered);
  state.counters["failed"] = static_cast<double>(f.failed);
  state.counters["p50_ms"] = f.p50_ms;
  state.counters["p99_ms"] = f.p99_ms;
  state.counters["first_p50_ms"] = f.first_p50_ms;
  state.counters["first_p99_ms"] = f.first_p99_ms;
  state.counters["ready_s"] = f.ready_s;
  state.SetLabel(std::string(pooled ? "pgbouncer" : "direct") +
                 (f.first_failure.empty() ? "" : " first failure: " + f.first_failure));
}
BENCHMARK(BM_ManyServersOneDatabase)
    ->ArgNames({"servers", "calls", "pgbouncer"})
    ->Args({40, 100, 0})
    ->Args({40, 100, 1})
    ->Args({120, 50, 0})
    ->Args({120, 50, 1})
    ->Args({500, 10, 0})
    ->Args({500, 10, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zindo::mcp
