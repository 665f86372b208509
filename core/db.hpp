// The workspace database: a small pool of SQLite connections (every one in WAL mode with
// foreign keys on), the schema's eight ordered migrations with their bookkeeping table, and
// the start-up reclaim of free pages. `init_pool` does all three and hands back the pool
// that every workspace operation shares for the rest of the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zindo::core::db {

// One prepared statement. Bind parameters by 1-based index, then step through the rows.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, std::nullopt_t);
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind(int index, const std::optional<int64_t>& value);
  Statement& bind_blob(int index, std::string_view bytes);

  // True when a row is ready, false when the statement has finished.
  Result<bool> step();
  // Runs the statement to its end, ignoring any rows.
  Result<> run();
  // Makes the statement ready to run again with new bindings.
  Result<> reset();

  bool is_null(int column) const;
  int64_t int64(int column) const;
  std::string text(int column) const;
  std::string blob(int column) const;
  std::optional<int64_t> opt_int64(int column) const;
  std::optional<std::string> opt_text(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int bind_error_ = 0;  // the first failed bind, reported by step()
};

// One open connection with the workspace settings applied.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements without parameters.
  Result<> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // The first column of the first row as an integer.
  Result<int64_t> query_int64(std::string_view sql);
  // Runs `body` inside BEGIN IMMEDIATE ... COMMIT, rolling back when it fails.
  Result<> transaction(const std::function<Result<>(Connection&)>& body);

  sqlite3* raw() { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

struct PoolOptions {
  size_t max_connections = 4;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::seconds idle_timeout{600};
  std::chrono::seconds max_lifetime{1800};
};

class Pool;

// A connection checked out of the pool; goes back when the guard ends.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();
  Connection* operator->() { return conn_.get(); }
  Connection& operator*() { return *conn_; }

 private:
  friend class Pool;
  struct Shared;
  PooledConnection(std::shared_ptr<Shared> pool, std::unique_ptr<Connection> conn,
                   std::chrono::steady_clock::time_point created)
      : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}
  std::shared_ptr<Shared> pool_;
  std::unique_ptr<Connection> conn_;
  std::chrono::steady_clock::time_point created_;
};

// A shared handle to a pool of at most `max_connections` connections to one file. Copies
// share the pool; connections open on demand and close when idle or old.
class Pool {
 public:
  // Opens one connection (creating the file) and returns it to the pool, so that a file
  // that cannot be opened fails here.
  static Result<Pool> open(const std::filesystem::path& path, PoolOptions options = {});
  // Waits up to the acquire time-out for a free connection.
  Result<PooledConnection> get() const;
  // Connections currently open (idle or checked out).
  size_t size() const;

 private:
  explicit Pool(std::shared_ptr<PooledConnection::Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<PooledConnection::Shared> s_;
};

struct Migration {
  int64_t version;
  std::string_view description;
  std::string_view sql;
};

inline constexpr const char* kMigrationsTable = "_zindo_migrations";

// The schema's migrations, in version order.
const std::vector<Migration>& migrations();
// SHA-384 of the migration's exact SQL text (an error when OpenSSL's libcrypto is missing).
Result<std::string> checksum(std::string_view sql);
// Brings the schema up to date (or up to `target_version`); see the bookkeeping rules in
// db.cpp.
Result<> run_migrations(Connection& conn,
                        int64_t target_version = std::numeric_limits<int64_t>::max());

// Whether the start-up reclaim rewrites the file: at least 4 MiB and a quarter of the
// pages are free.
bool should_vacuum(int64_t page_size, int64_t freelist_pages, int64_t page_count);
// VACUUM when `should_vacuum` says so; never fails, logs a failed VACUUM or checkpoint.
void reclaim_free_pages(Connection& conn);

// Opens the pool, runs the migrations and reclaims free space.
Result<Pool> init_pool(const std::filesystem::path& path);

}  // namespace zindo::core::db
