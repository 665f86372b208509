/*
 * Gives tests temporary folders, a swapped HOME, file helpers and databases on the PostgreSQL
 * cluster named by the environment. TempHome relies on member order: its folder exists before HOME
 * points at it and is removed only after HOME is restored. For a database, the administrator URL
 * goes to fresh_database, which creates it through pg_exec and returns the same URL with the name
 * swapped. A failed mkdtemp or CREATE DATABASE throws, while pg_exec hands its error back as text.
 */
#include "core/tests/support/test_support.hpp"

#include <libpq-fe.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace zindo::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zindo-test.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Resolves symbolic links, so path() matches what canonical paths inside the folder begin with.
  path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken the owner's rights off the folder, and remove_all needs them. Errors go
  // to ec because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome() {
  if (const char* h = std::getenv("HOME")) old_ = h;
  setenv("HOME", dir_.path().c_str(), 1);
}

TempHome::~TempHome() {
  if (old_) {
    setenv("HOME", old_->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

std::optional<std::string> pg_admin_url() {
  const char* u = std::getenv("ZINDO_TEST_PG_URL");
  if (!u || !*u) return std::nullopt;
  return std::string(u);
}

std::string pg_exec(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string e = PQerrorMessage(c);
    PQfinish(c);
    // An empty string means success to callers, so a failure without text needs words of its own.
    return e.empty() ? "connection failed" : e;
  }
  PGresult* r = PQexec(c, sql.c_str());
  std::string err;
  auto st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) err = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  return err;
}

namespace {
// Replaces the database name (the path after the authority) of a postgres:// URL.
std::string with_database(const std::string& url, const std::string& db) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::string base = slash == std::string::npos ? url : url.substr(0, slash);
  std::string query;
  if (slash != std::string::npos) {
    auto q = url.find('?', slash);
    if (q != std::string::npos) query = url.substr(q);
  }
  return base + "/" + db + query;
}
}  // namespace

std::string fresh_database(const std::string& admin_url, const std::string& prefix) {
  // The process number repeats across runs on one cluster, and an unseeded rand() gives every
  // process the same first value: a value from the system's random source keeps names apart.
  static std::atomic<int> counter{0};
  // The name goes into the SQL unquoted, where PostgreSQL folds it to lower case, but into the URL
  // unchanged, so the prefix must be a lower-case plain identifier.
  std::string name = prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++) +
                     "_" + std::to_string(std::random_device{}() % 1000000);
  std::string err = pg_exec(admin_url, "CREATE DATABASE " + name);
  if (!err.empty()) throw std::runtime_error("CREATE DATABASE failed: " + err);
  return with_database(admin_url, name);
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zindo::testing
