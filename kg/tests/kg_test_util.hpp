// Helpers for the graph store's tests: log capture, logins other than the administrator,
// and small queries against a test database.
#pragma once

#include <fcntl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/tests/support/test_support.hpp"
#include "kg/jsonl.hpp"

namespace zindo::kg::testing {

// Collects every log record while it lives.
class LogCapture {
 public:
  LogCapture() {
    core::log::init(*core::log::Filter::parse("trace"), [this](const core::log::Record& r) {
      std::lock_guard lock(mu_);
      lines_.push_back(r.message);
    });
  }
  ~LogCapture() { core::log::init(core::log::Filter{}, nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int count_containing(const std::string& part) {
    int n = 0;
    for (const auto& l : lines()) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// `url` with its user information replaced.
inline std::string with_login(const std::string& url, const std::string& user,
                              const std::string& password) {
  auto scheme = url.find("://") + 3;
  auto at = url.find('@', scheme);
  return url.substr(0, scheme) + user + ":" + password + url.substr(at);
}

inline std::string database_name(const std::string& url) {
  auto slash = url.find('/', url.find("://") + 3);
  auto q = url.find('?', slash);
  return url.substr(slash + 1, q == std::string::npos ? std::string::npos : q - slash - 1);
}

// The first column of the first row of a query, or "<null>"/"<none>"/"<error: …>".
inline std::string pg_value(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  std::string out;
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    out = std::string("<error: ") + PQresultErrorMessage(r) + ">";
  } else if (PQntuples(r) == 0) {
    out = "<none>";
  } else if (PQgetisnull(r, 0, 0)) {
    out = "<null>";
  } else {
    out = PQgetvalue(r, 0, 0);
  }
  PQclear(r);
  PQfinish(c);
  return out;
}

// How many rows the search copy kg_node_search and what it copies of kg_node differ by
// (rows missing or extra on either side, or with any copied column different): "0" when the
// copy is in step.
inline std::string search_copy_drift(const std::string& url) {
  constexpr const char* kNodes =
      "SELECT id, updated_at, archived_at, to_tsvector('english', coalesce(label,'') || ' ' || "
      "coalesce(body,'')), kind, workspace_id FROM kg_node";
  constexpr const char* kCopy =
      "SELECT id, updated_at, archived_at, fts, kind, workspace_id FROM kg_node_search";
  return pg_value(url, std::string("SELECT count(*) FROM ((") + kNodes + " EXCEPT ALL " + kCopy +
                           ") UNION ALL (" + kCopy + " EXCEPT ALL " + kNodes + ")) d");
}

// Imports `text` from a file, as the import command reads one.
inline core::Result<ImportStats> import_text(const KnowledgeGraph& kg, const std::string& text) {
  zindo::testing::TempDir dir;
  auto path = dir.path() / "in.jsonl";
  zindo::testing::write_file(path, text);
  int fd = ::open(path.c_str(), O_RDONLY);
  LineReader reader(fd);
  auto r = import_jsonl(kg, reader);
  ::close(fd);
  return r;
}

inline constexpr const char* kRuntimePassword = "runtime-test-login";

// The restricted runtime role with the rights the local engine's provisioning gives it on
// the database of `admin_url`; returns a URL that logs in as it. The role is shared by the
// whole test cluster, so creating it tolerates a concurrent creator.
inline std::string runtime_role_url(const std::string& admin_url) {
  std::string db = database_name(admin_url);
  zindo::testing::pg_exec(admin_url,
                          "DO $$ BEGIN CREATE ROLE zindo_app LOGIN; EXCEPTION WHEN "
                          "duplicate_object OR unique_violation THEN NULL; END $$");
  zindo::testing::pg_exec(admin_url, std::string("ALTER ROLE zindo_app LOGIN NOSUPERUSER "
                                                 "NOCREATEDB NOCREATEROLE NOINHERIT PASSWORD '") +
                                         kRuntimePassword + "'");
  for (const std::string& sql :
       {"REVOKE ALL ON DATABASE " + db + " FROM PUBLIC",
        "GRANT CONNECT ON DATABASE " + db + " TO zindo_app",
        std::string("REVOKE CREATE ON SCHEMA public FROM PUBLIC"),
        std::string("GRANT USAGE ON SCHEMA public TO zindo_app"),
        std::string("GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO "
                    "zindo_app"),
        std::string("ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT, INSERT, UPDATE, "
                    "DELETE ON TABLES TO zindo_app")})
    zindo::testing::pg_exec(admin_url, sql);
  return with_login(admin_url, "zindo_app", kRuntimePassword);
}

// A fresh login that owns the database of `admin_url` but is no superuser: it may create
// trusted extensions such as pgcrypto, but not pgvector, like a graph without the extension.
inline std::string owner_without_vector_url(const std::string& admin_url) {
  std::string role = "own_" + database_name(admin_url);
  zindo::testing::pg_exec(admin_url, "CREATE ROLE " + role + " LOGIN PASSWORD 'owner-pw'");
  zindo::testing::pg_exec(admin_url,
                          "ALTER DATABASE " + database_name(admin_url) + " OWNER TO " + role);
  return with_login(admin_url, role, "owner-pw");
}

}  // namespace zindo::kg::testing
