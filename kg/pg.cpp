#include "kg/pg.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <random>
#include <thread>

#include "core/dynlib.hpp"
#include "core/log.hpp"

namespace zindo::kg::pg {
namespace {

using Clock = std::chrono::steady_clock;
using core::fail;

constexpr const char* kPoolTimedOut = "pool timed out while waiting for an open connection";

// libpq is opened when the first pool is, not when the program starts (see core/dynlib).
// clang-format off
#define PQ_FUNCTIONS(X) \
  X(PQconninfoParse) X(PQconninfoFree) X(PQfreemem) X(PQconnectStartParams) X(PQconnectPoll) \
  X(PQsetNoticeProcessor) X(PQsocket) X(PQstatus) X(PQtransactionStatus) X(PQconsumeInput) \
  X(PQfinish) \
  X(PQerrorMessage) X(PQexec) X(PQexecParams) X(PQprepare) X(PQexecPrepared) X(PQclear) \
  X(PQresultStatus) X(PQresultErrorField) X(PQresultErrorMessage) X(PQcmdTuples) X(PQntuples) \
  X(PQnfields) X(PQfname) X(PQgetisnull) X(PQgetlength) X(PQgetvalue)
// clang-format on
ZINDO_DYNLIB_TABLE(Pq, PQ_FUNCTIONS)

const core::Result<Pq>& pq_library() {
  return core::dynlib::load<Pq>({"libpq.so.5"}, "libpq");
}

// The library's functions where it is known to be loaded: a connection or a result exists
// only once a pool has opened it.
const Pq& pq() {
  return *pq_library();
}

std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// The password part of a postgres:// URL's user information, as written.
std::string_view url_password(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto rest = url.substr(scheme + 3);
  auto end = rest.find_first_of("/?");
  auto authority = rest.substr(0, end);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  auto userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return {};
  return userinfo.substr(colon + 1);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (r.ec == std::errc() && r.ptr == s.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size()))
    s.replace(p, what.size(), with);
}

// The server's primary message for a failed statement, else libpq's own text.
std::string statement_error(PGconn* conn, PGresult* res) {
  if (res) {
    if (const char* primary = pq().PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY)) return primary;
    std::string m = trim_end(pq().PQresultErrorMessage(res));
    if (!m.empty()) return m;
  }
  std::string m = trim_end(pq().PQerrorMessage(conn));
  return m.empty() ? "database statement failed" : m;
}

constexpr const char* kSessionSetup =
    "SET TimeZone TO 'UTC'; SET DateStyle TO 'ISO, MDY'; SET IntervalStyle TO 'postgres'; "
    "SET extra_float_digits TO 3";

}  // namespace

std::string scrub_password(std::string message, std::string_view url) {
  // The password as written (in the user information or as a "password" parameter) and as
  // libpq reads it, percent-decoded; key=value connection strings are covered by the latter.
  std::vector<std::string> secrets;
  auto keep = [&](std::string_view raw) {
    if (raw.empty()) return;
    secrets.emplace_back(raw);
    secrets.push_back(percent_decode(raw));
  };
  keep(url_password(url));
  if (auto q = url.find('?');
      q != std::string_view::npos && url.find("://") != std::string_view::npos) {
    std::string_view query = url.substr(q + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      if (pair.starts_with("password=")) keep(pair.substr(9));
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    }
  }
  char* err = nullptr;
  PQconninfoOption* opts =
      pq_library() ? pq().PQconninfoParse(std::string(url).c_str(), &err) : nullptr;
  if (opts) {
    for (auto* o = opts; o->keyword; ++o) {
      if (o->val && std::string_view(o->keyword) == "password") keep(o->val);
    }
    pq().PQconninfoFree(opts);
  }
  if (err) pq().PQfreemem(err);
  // Longest first, so that a password never survives as the tail of a shorter match.
  std::sort(secrets.begin(), secrets.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) replace_all(message, secret, "***");
  return message;
}

// ---- rows ----

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    if (res_) pq().PQclear(res_);
    res_ = o.res_;
    o.res_ = nullptr;
  }
  return *this;
}

Rows::~Rows() {
  if (res_) pq().PQclear(res_);
}

int Rows::size() const {
  return res_ ? pq().PQntuples(res_) : 0;
}

int64_t Rows::affected() const {
  if (!res_) return 0;
  const char* t = pq().PQcmdTuples(res_);
  int64_t n = 0;
  if (t && *t) std::from_chars(t, t + std::char_traits<char>::length(t), n);
  return n;
}

int Rows::column(std::string_view name) const {
  if (!res_) return -1;
  int n = pq().PQnfields(res_);
  for (int i = 0; i < n; ++i) {
    if (name == pq().PQfname(res_, i)) return i;
  }
  return -1;
}

bool Rows::is_null(int row, int col) const {
  return pq().PQgetisnull(res_, row, col) != 0;
}

std::string_view Rows::value(int row, int col) const {
  return {pq().PQgetvalue(res_, row, col), static_cast<size_t>(pq().PQgetlength(res_, row, col))};
}

Result<std::optional<std::string_view>> Row::get(std::string_view column) const {
  int c = rows_->column(column);
  if (c < 0) return fail("no column found for name: " + std::string(column));
  if (rows_->is_null(index_, c)) return std::optional<std::string_view>{};
  return std::optional<std::string_view>{rows_->value(index_, c)};
}

Result<std::string_view> Row::required(std::string_view column) const {
  auto v = ZTRY(get(column));
  if (!v)
    return fail("error occurred while decoding column \"" + std::string(column) +
                "\": unexpected null");
  return *v;
}

Result<std::string> Row::text(std::string_view column) const {
  return std::string(ZTRY(required(column)));
}

Result<std::optional<std::string>> Row::opt_text(std::string_view column) const {
  auto v = ZTRY(get(column));
  if (!v) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(*v)};
}

namespace {
Result<int64_t> parse_int(std::string_view column, std::string_view v) {
  int64_t n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size())
    return fail("error occurred while decoding column \"" + std::string(column) +
                "\": not an integer");
  return n;
}
}  // namespace

Result<int64_t> Row::integer(std::string_view column) const {
  return parse_int(column, ZTRY(required(column)));
}

Result<std::optional<int64_t>> Row::opt_integer(std::string_view column) const {
  auto v = ZTRY(get(column));
  if (!v) return std::optional<int64_t>{};
  return std::optional<int64_t>{ZTRY(parse_int(column, *v))};
}

Result<bool> Row::boolean(std::string_view column) const {
  auto v = ZTRY(required(column));
  if (v == "t") return true;
  if (v == "f") return false;
  return fail("error occurred while decoding column \"" + std::string(column) +
              "\": not a boolean");
}

// ---- connection ----

Connection::~Connection() {
  if (conn_) pq().PQfinish(conn_);
}

Result<Rows> Connection::exec(std::string_view sql, std::initializer_list<Param> params) {
  return exec(sql, std::vector<Param>(params));
}

namespace {
struct Bound {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  std::vector<Oid> types;
  explicit Bound(const std::vector<Param>& params) {
    for (const auto& p : params) {
      values.push_back(p.value ? p.value->data() : nullptr);
      lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
      formats.push_back(p.binary ? 1 : 0);
      types.push_back(p.type_oid);
    }
  }
  int size() const { return static_cast<int>(values.size()); }
};

// Text parameters travel as C strings, which end at a NUL: the server would see a shorter
// value than the one given. Such a value is refused instead (the server's text type cannot
// hold NUL anyway).
Result<void> refuse_nul(const std::vector<Param>& params) {
  for (const auto& p : params) {
    if (p.value && !p.binary && p.value->find('\0') != std::string::npos)
      return fail("a text value holds a NUL character, which the database cannot store");
  }
  return {};
}

Result<Rows> outcome(PGconn* conn, PGresult* res) {
  auto st = res ? pq().PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return Rows(res);
  std::string err = statement_error(conn, res);
  if (res) pq().PQclear(res);
  return fail(std::move(err));
}
}  // namespace

Result<Rows> Connection::exec(std::string_view sql, const std::vector<Param>& params) {
  ZTRY(refuse_nul(params));
  std::string text(sql);
  Bound b(params);
  return outcome(conn_, pq().PQexecParams(conn_, text.c_str(), b.size(), b.types.data(),
                                          b.values.data(), b.lengths.data(), b.formats.data(), 0));
}

Result<Rows> Connection::prepared(std::string_view sql, const std::vector<Param>& params) {
  ZTRY(refuse_nul(params));
  Bound b(params);
  auto it = std::find(prepared_.begin(), prepared_.end(), sql);
  std::string name = "zs" + std::to_string(it - prepared_.begin());
  if (it == prepared_.end()) {
    std::string text(sql);
    ZTRY(outcome(conn_,
                 pq().PQprepare(conn_, name.c_str(), text.c_str(), b.size(), b.types.data())));
    prepared_.push_back(std::move(text));
  }
  return outcome(conn_, pq().PQexecPrepared(conn_, name.c_str(), b.size(), b.values.data(),
                                            b.lengths.data(), b.formats.data(), 0));
}

bool Connection::broken() const {
  return pq().PQstatus(conn_) != CONNECTION_OK;
}

bool Connection::in_transaction() const {
  return pq().PQtransactionStatus(conn_) != PQTRANS_IDLE;
}

bool Connection::healthy() {
  if (pq().PQstatus(conn_) != CONNECTION_OK) return false;
  // An idle connection has nothing to read: the server speaks only when asked. What a
  // server that dropped it sends (its FATAL, then the end of the stream) shows without a
  // round trip, which would cost every statement one more exchange (through a transaction
  // pooler, one more turn in its queue).
  pollfd p{pq().PQsocket(conn_), POLLIN, 0};
  int ready = ::poll(&p, 1, 0);
  if (ready == 0) return true;
  if (ready < 0 || !pq().PQconsumeInput(conn_) || pq().PQstatus(conn_) != CONNECTION_OK)
    return false;
  // Something else arrived (a notice): ask the server itself.
  PGresult* r = pq().PQexec(conn_, "");
  bool ok = r && pq().PQresultStatus(r) == PGRES_EMPTY_QUERY;
  if (r) pq().PQclear(r);
  return ok;
}

// ---- lease ----

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Lease::~Lease() {
  if (pool_ && conn_) pool_->release(std::move(conn_));
}

// ---- pool ----

Result<std::shared_ptr<Pool>> Pool::open(std::string url, PoolOptions options, bool connect_now) {
  if (const auto& lib = pq_library(); !lib) return fail(lib.error());
  char* err = nullptr;
  PQconninfoOption* parsed = pq().PQconninfoParse(url.c_str(), &err);
  if (!parsed) {
    std::string m = err ? trim_end(err) : "invalid connection URL";
    if (err) pq().PQfreemem(err);
    return fail(scrub_password(std::move(m), url));
  }
  pq().PQconninfoFree(parsed);
  std::shared_ptr<Pool> pool(new Pool(std::move(url), options));
  if (connect_now) {
    auto lease = ZTRY(pool->acquire());
  }
  return pool;
}

Pool::~Pool() = default;

bool Pool::expired(const Connection& c, Clock::time_point now) const {
  return now - c.opened_ >= options_.max_lifetime || now - c.idle_since_ >= options_.idle_timeout;
}

Result<std::unique_ptr<Connection>> Pool::connect(Clock::time_point deadline) {
  const char* keys[] = {"dbname", nullptr};
  const char* vals[] = {url_.c_str(), nullptr};
  PGconn* c = pq().PQconnectStartParams(keys, vals, 1);
  if (!c) return fail("out of memory opening a database connection");
  std::unique_ptr<Connection> conn(new Connection(c));
  auto failure = [&](std::string fallback) {
    std::string m = trim_end(pq().PQerrorMessage(c));
    // libpq says so only in its text: a server that is not listening.
    auto kind = m.find("Connection refused") != std::string::npos ? core::ErrorKind::Unavailable
                                                                  : core::ErrorKind::Other;
    return fail(scrub_password(m.empty() ? std::move(fallback) : std::move(m), url_), kind);
  };
  if (pq().PQstatus(c) == CONNECTION_BAD) return failure("could not connect to the database");
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return failure("could not connect to the database");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(kPoolTimedOut, core::ErrorKind::Unavailable);
    pollfd pfd{pq().PQsocket(c), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT),
               0};
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return failure("could not connect to the database");
    if (n == 0) return fail(kPoolTimedOut, core::ErrorKind::Unavailable);
    st = pq().PQconnectPoll(c);
  }
  // Server notices ("already exists, skipping") are not the user's business: debug log only.
  pq().PQsetNoticeProcessor(
      c, [](void*, const char* m) { core::log::debug("zindo_kg::pg", trim_end(m)); }, nullptr);
  PGresult* r = pq().PQexec(c, kSessionSetup);
  bool ok = r && pq().PQresultStatus(r) == PGRES_COMMAND_OK;
  std::string err = ok ? "" : statement_error(c, r);
  if (r) pq().PQclear(r);
  if (!ok) return fail(scrub_password(std::move(err), url_));
  conn->idle_since_ = Clock::now();
  return conn;
}

namespace {

// The texts by which a server refuses a connection because it has as many clients as it may
// take: PostgreSQL's ("sorry, too many clients already"; the slots kept for superusers; a
// role's or a database's connection limit) and PgBouncer's.
bool at_client_limit(std::string_view message) {
  return message.find("too many clients") != std::string_view::npos ||
         message.find("too many connections for") != std::string_view::npos ||
         message.find("remaining connection slots are reserved") != std::string_view::npos ||
         message.find("no more connections allowed") != std::string_view::npos;
}

// How long to wait before asking a full database again: doubling from 5 ms to 200 ms, with
// up to half of it added at random, so that many waiting processes do not ask in step.
std::chrono::milliseconds full_backoff(int attempt) {
  thread_local std::minstd_rand rng(
      static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
                            static_cast<size_t>(Clock::now().time_since_epoch().count())));
  int base = std::min(200, 5 << std::min(attempt, 6));
  return std::chrono::milliseconds(base +
                                   static_cast<int>(rng() % static_cast<unsigned>(base / 2 + 1)));
}

std::string too_many_clients(const std::string& message) {
  return "the database has too many clients: " + message;
}

}  // namespace

Result<Lease> Pool::acquire() {
  auto deadline = Clock::now() + options_.acquire_timeout;
  // Set once the database refused a connection for being full; a call that cannot get one
  // in time then says so, rather than that the pool timed out.
  std::optional<std::string> full;
  int attempt = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return fail("attempted to acquire a connection on a closed pool");
    auto now = Clock::now();
    while (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      if (expired(*conn, now)) {
        --total_;
        lock.unlock();
        conn.reset();
        lock.lock();
        continue;
      }
      lock.unlock();
      if (!options_.test_before_acquire || conn->healthy())
        return Lease(shared_from_this(), std::move(conn));
      conn.reset();
      lock.lock();
      --total_;
      cv_.notify_one();
    }
    if (total_ < options_.max_connections) {
      ++total_;
      lock.unlock();
      auto conn = connect(deadline);
      if (conn) return Lease(shared_from_this(), std::move(*conn));
      lock.lock();
      --total_;
      cv_.notify_one();
      const std::string& message = conn.error().message;
      if (!at_client_limit(message)) {
        if (full && Clock::now() >= deadline) return fail(too_many_clients(*full));
        return std::unexpected(std::move(conn).error());
      }
      // The database is at its client limit: wait as for a busy pool, for one of our own
      // connections to come back or for the back-off to pass, and ask again.
      full = message;
      auto retry = std::min(deadline, Clock::now() + full_backoff(attempt++));
      cv_.wait_until(lock, retry);
      if (Clock::now() >= deadline && idle_.empty()) return fail(too_many_clients(*full));
      continue;
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        total_ >= options_.max_connections) {
      if (full) return fail(too_many_clients(*full));
      return fail(kPoolTimedOut, core::ErrorKind::Unavailable);
    }
  }
}

void Pool::release_idle() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
    total_ -= idle.size();
  }
  if (!idle.empty()) cv_.notify_all();
}

void Pool::release(std::unique_ptr<Connection> conn) {
  // A connection left inside a transaction (an abandoned export, a failed upgrade) is rolled
  // back before anyone else may use it; one that cannot be is closed.
  bool keep = pq().PQstatus(conn->conn_) == CONNECTION_OK;
  if (keep && conn->in_transaction()) {
    PGresult* r = pq().PQexec(conn->conn_, "ROLLBACK");
    keep = r && pq().PQresultStatus(r) == PGRES_COMMAND_OK && !conn->in_transaction();
    if (r) pq().PQclear(r);
  }
  auto now = Clock::now();
  std::unique_lock lock(mu_);
  if (!keep || closed_ || now - conn->opened_ >= options_.max_lifetime) {
    --total_;
    lock.unlock();
    conn.reset();
    cv_.notify_all();
    return;
  }
  conn->idle_since_ = now;
  idle_.push_back(std::move(conn));
  cv_.notify_all();
}

Result<Rows> Pool::exec(std::string_view sql, std::initializer_list<Param> params) {
  return exec(sql, std::vector<Param>(params));
}

Result<Rows> Pool::exec(std::string_view sql, const std::vector<Param>& params) {
  auto lease = ZTRY(acquire());
  return lease->exec(sql, params);
}

void Pool::close() {
  std::vector<std::unique_ptr<Connection>> idle;
  std::unique_lock lock(mu_);
  closed_ = true;
  idle.swap(idle_);
  total_ -= idle.size();
  lock.unlock();
  idle.clear();
  lock.lock();
  cv_.wait(lock, [&] { return total_ == 0; });
}

}  // namespace zindo::kg::pg
