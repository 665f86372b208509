// A small PostgreSQL client over libpq: a bounded connection pool with acquire, idle and
// lifetime time-outs and a health check before each hand-out (a database at its client
// limit is asked again within the acquire time-out, as a busy pool is waited for), and
// statements whose values
// always travel as bound parameters (never spliced into the SQL text). Result rows are read
// by column name in text form; every connection runs with TimeZone UTC and ISO dates, so
// timestamps come back as "YYYY-MM-DD HH:MM:SS[.ffffff]+00".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

struct pg_conn;
struct pg_result;

namespace zindo::kg::pg {

using core::Result;

// One bound statement parameter: text (or binary) bytes, or SQL NULL. The type is left to
// the server to infer from the statement unless `type_oid` is given.
struct Param {
  std::optional<std::string> value;
  bool binary = false;
  unsigned type_oid = 0;

  Param(std::nullptr_t) {}  // NOLINT: SQL NULL
  Param(std::string v) : value(std::move(v)) {}
  Param(std::string_view v) : value(std::string(v)) {}
  Param(const char* v) : value(std::string(v)) {}
  Param(std::optional<std::string> v) : value(std::move(v)) {}
  Param(int64_t v) : value(std::to_string(v)) {}
  Param(int v) : value(std::to_string(v)) {}
  static Param bytes(std::string raw, unsigned oid = 0) {
    Param p(std::move(raw));
    p.binary = true;
    p.type_oid = oid;
    return p;
  }
};

class Rows;

// One row of a result, read by column name.
class Row {
 public:
  Row(const Rows& rows, int index) : rows_(&rows), index_(index) {}
  // The column's text, or nullopt for NULL; an error when no column has that name.
  Result<std::optional<std::string_view>> get(std::string_view column) const;
  // As get, failing on NULL.
  Result<std::string_view> required(std::string_view column) const;
  // Typed readers; the error names the column as the client reports decoding failures.
  Result<std::string> text(std::string_view column) const;
  Result<std::optional<std::string>> opt_text(std::string_view column) const;
  Result<int64_t> integer(std::string_view column) const;
  Result<std::optional<int64_t>> opt_integer(std::string_view column) const;
  Result<bool> boolean(std::string_view column) const;

 private:
  const Rows* rows_;
  int index_;
};

// The rows of one statement; owns the libpq result.
class Rows {
 public:
  explicit Rows(pg_result* r) : res_(r) {}
  Rows(Rows&& o) noexcept : res_(o.res_) { o.res_ = nullptr; }
  Rows& operator=(Rows&& o) noexcept;
  Rows(const Rows&) = delete;
  ~Rows();

  int size() const;
  Row operator[](int i) const { return Row(*this, i); }
  // Rows an INSERT, UPDATE or DELETE changed.
  int64_t affected() const;
  int column(std::string_view name) const;  // -1 when absent
  bool is_null(int row, int col) const;
  std::string_view value(int row, int col) const;

 private:
  pg_result* res_;
};

struct PoolOptions {
  size_t max_connections = 8;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::seconds idle_timeout{600};
  std::chrono::seconds max_lifetime{1800};
  bool test_before_acquire = true;
};

class Pool;

// One open connection. Used through a Lease from the pool.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with bound parameters; the error is the server's message.
  Result<Rows> exec(std::string_view sql, std::initializer_list<Param> params = {});
  Result<Rows> exec(std::string_view sql, const std::vector<Param>& params);
  // As exec, for statements run many times: parsed and planned once per connection. The
  // statement is named and lives as long as the server connection, so a transaction pooler
  // in front (PgBouncer) may hand it to another client: use it only inside one transaction.
  Result<Rows> prepared(std::string_view sql, const std::vector<Param>& params);
  bool in_transaction() const;
  bool broken() const;
  bool healthy();

 private:
  friend class Pool;
  Connection(pg_conn* c) : conn_(c), opened_(std::chrono::steady_clock::now()) {}
  pg_conn* conn_;
  std::chrono::steady_clock::time_point opened_;
  std::chrono::steady_clock::time_point idle_since_;
  std::vector<std::string> prepared_;  // statement texts; the name is "zs" + index
};

// A connection borrowed from a pool; goes back (or is closed when broken or left inside a
// transaction that cannot be rolled back) when the lease ends.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn);
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Connection* operator->() { return conn_.get(); }
  Connection& operator*() { return *conn_; }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Checks the URL's form (no connection). With `connect_now` the first connection is opened
  // before returning, within the acquire time-out.
  static Result<std::shared_ptr<Pool>> open(std::string url, PoolOptions options, bool connect_now);
  ~Pool();

  Result<Lease> acquire();
  // Runs one statement on a pooled connection.
  Result<Rows> exec(std::string_view sql, std::initializer_list<Param> params = {});
  Result<Rows> exec(std::string_view sql, const std::vector<Param>& params);
  // Closes every idle connection, giving its slot back to the database; lent ones stay.
  void release_idle();
  // Refuses further acquires, waits until every lent connection is back, and closes all.
  void close();
  const PoolOptions& options() const { return options_; }

 private:
  friend class Lease;
  Pool(std::string url, PoolOptions options) : url_(std::move(url)), options_(options) {}
  Result<std::unique_ptr<Connection>> connect(std::chrono::steady_clock::time_point deadline);
  bool expired(const Connection& c, std::chrono::steady_clock::time_point now) const;
  void release(std::unique_ptr<Connection> conn);

  std::string url_;
  PoolOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t total_ = 0;  // idle plus lent plus being opened
  bool closed_ = false;
};

// Replaces the password of `url` (in its user information or its "password" parameter, as
// written and percent-decoded, or in a key=value connection string) in `message`, so that
// no error or log text ever carries it.
std::string scrub_password(std::string message, std::string_view url);

}  // namespace zindo::kg::pg
