// Starts Debian's PgBouncer in transaction pooling mode on a free loopback port in front of
// a PostgreSQL server given by URL, for tests and benchmarks, and stops it when the object
// ends. PgBouncer refuses to run as root, so as root it runs as the postgres user.
#pragma once

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "core/tests/support/test_support.hpp"

namespace zindo::mcp::testing {

inline constexpr const char* kPgBouncer = "/usr/sbin/pgbouncer";

// The parts of a postgres://user:password@host:port/db URL the pooler needs.
struct PgUrl {
  std::string user, password, host, port, database;
  static std::optional<PgUrl> parse(const std::string& url) {
    static const std::regex re(R"(^postgres(?:ql)?://([^:@/]+):([^@/]*)@([^:/]+):(\d+)/([^?]+))");
    std::smatch m;
    if (!std::regex_search(url, m, re)) return std::nullopt;
    return PgUrl{m[1], m[2], m[3], m[4], m[5]};
  }
  std::string url(const std::string& at_port, const std::string& db) const {
    return "postgres://" + user + ":" + password + "@" + host + ":" + at_port + "/" + db;
  }
};

inline int free_loopback_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

inline bool accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// The role's stored SCRAM secret, or its password when the server keeps none.
inline std::string scram_secret(const std::string& server, const PgUrl& u) {
  std::string out = u.password;
  PGconn* c = PQconnectdb(server.c_str());
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, "SELECT rolpassword FROM pg_authid WHERE rolname = current_user");
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
      std::string secret = PQgetvalue(r, 0, 0);
      if (secret.starts_with("SCRAM-SHA-256$")) out = secret;
    }
    PQclear(r);
  }
  PQfinish(c);
  return out;
}

class PgBouncer {
 public:
  // `server` is an administrator URL of the PostgreSQL server; `pool_size` server
  // connections per database and user, `max_clients` client connections in all.
  explicit PgBouncer(const std::string& server, int pool_size = 20, int max_clients = 2000) {
    auto u = PgUrl::parse(server);
    if (!u) return;
    target_ = *u;
    port_ = free_loopback_port();
    const auto& dir = dir_.path();
    ::chmod(dir.c_str(), 0755);
    // The role's SCRAM secret as PostgreSQL keeps it, as teams list it for PgBouncer: no
    // password in the clear, and a client's login is checked without PgBouncer deriving
    // the key again, the client's proof then taking PgBouncer into the server.
    zindo::testing::write_file(dir / "users.txt",
                               "\"" + u->user + "\" \"" + scram_secret(server, *u) + "\"\n");
    zindo::testing::write_file(
        dir / "pgbouncer.ini",
        "[databases]\n* = host=" + u->host + " port=" + u->port +
            "\n[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " + std::to_string(port_) +
            "\nunix_socket_dir =\nauth_type = scram-sha-256\nauth_file = " +
            (dir / "users.txt").string() + "\npool_mode = transaction\nmax_client_conn = " +
            std::to_string(max_clients) + "\ndefault_pool_size = " + std::to_string(pool_size) +
            "\nmax_db_connections = " + std::to_string(pool_size) +
            "\nignore_startup_parameters = extra_float_digits\nlogfile = " +
            (dir / "pgbouncer.log").string() + "\npidfile = \nlog_connections = 0\n" +
            "log_disconnections = 0\nserver_login_retry = 1\nlisten_backlog = 4096\n");
    bool root = ::geteuid() == 0;
    if (root) {
      if (passwd* pw = ::getpwnam("postgres")) {
        for (const char* f : {"users.txt", "pgbouncer.ini"})
          (void)!::chown((dir / f).c_str(), pw->pw_uid, pw->pw_gid);
        (void)!::chown(dir.c_str(), pw->pw_uid, pw->pw_gid);
      }
    }
    const std::string ini = (dir / "pgbouncer.ini").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (root)
        ::execl(kPgBouncer, kPgBouncer, "-u", "postgres", ini.c_str(), nullptr);
      else
        ::execl(kPgBouncer, kPgBouncer, ini.c_str(), nullptr);
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts(port_)) {
        ready_ = true;
        break;
      }
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ~PgBouncer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);  // immediate shut-down
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }

  bool ready() const { return ready_; }
  int port() const { return port_; }
  // A URL of database `db` through the pooler, with the server's user and password.
  std::string url(const std::string& db) const { return target_.url(std::to_string(port_), db); }
  std::string log() const { return zindo::testing::read_file(dir_.path() / "pgbouncer.log"); }

 private:
  zindo::testing::TempDir dir_;
  PgUrl target_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace zindo::mcp::testing
