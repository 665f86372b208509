/*
 * Wraps SQLite in owning statement and connection types, lends connections out through a bounded
 * pool, and brings the schema up to date before the pool is used. Control starts in init_pool:
 * Pool::open proves that the file opens, one borrowed connection runs the migrations and then the
 * reclaim, and the pool is handed back. Borrowers share the state in PooledConnection::Shared,
 * where one mutex guards both the idle list and the count of open connections. Errors travel up as
 * Result values through ZTRY, so a failed step ends its caller early and destructors release what
 * it held.
 */
#include "core/db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include "core/dynlib.hpp"
#include "core/log.hpp"

namespace zindo::core::db {
namespace {

constexpr const char* kTarget = "zindo_core::db";
// Serves twice in Connection::open: as SQLite's own busy time-out and as the limit of the retry
// loop around the switch to WAL.
constexpr int kBusyTimeoutMs = 5000;

// Reads the connection's most recent error, so it must be called before another SQLite call on the
// same handle replaces that message.
Error sqlite_error(sqlite3* db) {
  return Error(sqlite3_errmsg(db));
}

// Migration texts. Each is run once per database, in version order, in its own
// transaction; its checksum is the SHA-384 of the text exactly as it stands here, so an
// edit to a text that has shipped makes existing databases refuse to open.
constexpr std::string_view kInit = R"(CREATE TABLE IF NOT EXISTS workspaces (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    repo_path TEXT NOT NULL,
    branch TEXT NOT NULL,
    created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS agents (
    id TEXT PRIMARY KEY NOT NULL,
    workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    parent_agent_id TEXT REFERENCES agents(id),
    kind TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'idle',
    last_status_at INTEGER NOT NULL
);
)";

// The cascade removes a workspace's state along with the workspace; it takes effect because
// Connection::open turns foreign keys on.
constexpr std::string_view kWorkspaceState = R"(CREATE TABLE IF NOT EXISTS workspace_state (
    workspace_id TEXT PRIMARY KEY NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    state_json TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
)";

// last_seen is the only column of friends that may be null, so a row can be added before such a
// time is known.
constexpr std::string_view kFriends = R"(CREATE TABLE IF NOT EXISTS identity (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS friends (
    id TEXT PRIMARY KEY NOT NULL,
    handle TEXT NOT NULL,
    friend_status TEXT NOT NULL DEFAULT 'pending_out',
    presence TEXT NOT NULL DEFAULT 'offline',
    agent_count INTEGER NOT NULL DEFAULT 0,
    last_seen INTEGER,
    added_at INTEGER NOT NULL
);
)";

// workspace_id has no foreign key here, so deleting a workspace leaves these rows in place until a
// statement removes them; the index serves lookups by workspace.
constexpr std::string_view kPaneBuffers = R"(CREATE TABLE IF NOT EXISTS pane_buffers (
    pane_id TEXT PRIMARY KEY NOT NULL,
    workspace_id TEXT NOT NULL,
    data BLOB NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_pane_buffers_workspace ON pane_buffers(workspace_id);
)";

// SQLite has no IF NOT EXISTS for ADD COLUMN, so a second run would fail on the duplicate column;
// the version check in run_migrations keeps it to one run. The default fills the rows that already
// exist, which NOT NULL requires.
constexpr std::string_view kWorkspacePosition =
    R"(ALTER TABLE workspaces ADD COLUMN position INTEGER NOT NULL DEFAULT 0;
)";

constexpr std::string_view kWorkspaceSecurity = R"(CREATE TABLE IF NOT EXISTS workspace_security (
    workspace_id TEXT PRIMARY KEY NOT NULL,
    secure INTEGER NOT NULL DEFAULT 0
);
)";

// A row can be inserted without a workspace, agent or label, and launched_at stays null until it
// is set. image_paths is text whose default is an empty JSON array, so readers need not handle
// null.
constexpr std::string_view kPromptQueue = R"(CREATE TABLE IF NOT EXISTS prompt_queue_items (
    id TEXT PRIMARY KEY NOT NULL,
    text TEXT NOT NULL,
    image_paths TEXT NOT NULL DEFAULT '[]',
    status TEXT NOT NULL DEFAULT 'queued',
    workspace_id TEXT,
    agent_id TEXT,
    target_label TEXT,
    created_at INTEGER NOT NULL,
    launched_at INTEGER
);

CREATE INDEX IF NOT EXISTS idx_prompt_queue_created ON prompt_queue_items(created_at);
)";

// A session stores workspace id and name as plain values without a foreign key, so its row
// outlives the workspace. Status rows do belong to their session and are deleted with it; the
// index on (session_id, at) yields one session's statuses in time order.
constexpr std::string_view kProvenance = R"(CREATE TABLE IF NOT EXISTS agent_sessions (
    id TEXT PRIMARY KEY NOT NULL,
    pane_id TEXT NOT NULL,
    workspace_id TEXT NOT NULL,
    workspace_name TEXT NOT NULL DEFAULT '',
    agent_name TEXT NOT NULL DEFAULT '',
    agent_kind TEXT NOT NULL DEFAULT '',
    person_id TEXT NOT NULL DEFAULT '',
    person_name TEXT NOT NULL DEFAULT '',
    repo_id TEXT NOT NULL DEFAULT '',
    repo_name TEXT NOT NULL DEFAULT '',
    cwd TEXT NOT NULL DEFAULT '',
    branch TEXT NOT NULL DEFAULT '',
    worktree INTEGER NOT NULL DEFAULT 0,
    secure INTEGER NOT NULL DEFAULT 0,
    transcript_ref TEXT NOT NULL DEFAULT '',
    started_at INTEGER NOT NULL,
    ended_at INTEGER,
    updated_at INTEGER NOT NULL,
    outcome TEXT NOT NULL DEFAULT 'running',
    prompts INTEGER NOT NULL DEFAULT 0,
    last_status TEXT NOT NULL DEFAULT 'idle',
    tokens_input INTEGER NOT NULL DEFAULT 0,
    tokens_output INTEGER NOT NULL DEFAULT 0,
    tokens_cache_read INTEGER NOT NULL DEFAULT 0,
    tokens_cache_write INTEGER NOT NULL DEFAULT 0,
    cost_usd_micros INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_agent_sessions_started ON agent_sessions(started_at);
CREATE INDEX IF NOT EXISTS idx_agent_sessions_ended ON agent_sessions(ended_at);
CREATE INDEX IF NOT EXISTS idx_agent_sessions_pane ON agent_sessions(pane_id);

CREATE TABLE IF NOT EXISTS agent_session_status (
    session_id TEXT NOT NULL REFERENCES agent_sessions(id) ON DELETE CASCADE,
    at INTEGER NOT NULL,
    status TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_agent_session_status_session
    ON agent_session_status(session_id, at);
)";

}  // namespace

// ---- Statement -------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), bind_error_(other.bind_error_) {
  // Leaves the moved-from object with a null handle, so only one of the two destructors finalizes
  // the statement.
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// SQLITE_TRANSIENT makes SQLite take its own copy before the call returns, so the caller's buffer
// may go away before step(). A failure is stored instead of returned so that bind calls can be
// chained.
Statement& Statement::bind(int index, std::string_view text) {
  int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
  return *this;
}

// An empty optional becomes SQL NULL, whereas an optional that holds an empty string is bound as
// text of length zero.
Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind(index, std::nullopt);
}

Statement& Statement::bind(int index, const std::optional<int64_t>& value) {
  return value ? bind(index, *value) : bind(index, std::nullopt);
}

// A view whose data pointer is null is bound as SQL NULL, not as an empty blob, because that is
// how SQLite reads a null blob pointer.
Statement& Statement::bind_blob(int index, std::string_view bytes) {
  int rc = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
  return *this;
}

Result<bool> Statement::step() {
  // Stops before the statement runs with a parameter that was not set as asked. The text comes
  // from the stored code, since later successful calls may have changed the connection's own
  // message.
  if (bind_error_) return fail(sqlite3_errstr(bind_error_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(db_));
}

// Steps until step() reports the end; an INSERT or UPDATE that returns no rows finishes on the
// first call.
Result<> Statement::run() {
  while (ZTRY(step())) {
  }
  return {};
}

// SQLite's reset repeats the error of a failed last step, so after such a step this returns that
// error and leaves the bindings in place.
Result<> Statement::reset() {
  bind_error_ = 0;
  if (sqlite3_reset(stmt_) != SQLITE_OK) return fail(sqlite_error(db_));
  // sqlite3_reset keeps the bindings, so they are cleared separately; a parameter that is not
  // bound again is then NULL instead of the value from the previous run.
  sqlite3_clear_bindings(stmt_);
  return {};
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// NULL reads as 0 here; opt_int64 tells the two apart by testing the column type first.
int64_t Statement::int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

// The pointer is fetched before the byte count because sqlite3_column_text may convert the value,
// and the count must be that of the converted text. Building the string from the count keeps
// embedded zero bytes. NULL becomes an empty string.
std::string Statement::text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
           : std::string();
}

// SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come out as an
// empty string; is_null separates them.
std::string Statement::blob(int column) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
           : std::string();
}

std::optional<int64_t> Statement::opt_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return int64(column);
}

std::optional<std::string> Statement::opt_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

// ---- Connection ------------------------------------------------------------------------

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path) {
  // A new database file is created owner-only before SQLite opens it; SQLite gives its -wal
  // and -shm companions the same mode as the database.
  if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0)
    ::close(fd);
  sqlite3* raw = nullptr;
  // NOMUTEX switches off SQLite's locking inside the connection, so two threads must not use one
  // connection at the same time. The pool keeps to this by lending a connection to one guard at a
  // time.
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Ownership is taken before the result is examined, because SQLite usually hands out a handle
  // even when opening fails, and that handle has to be closed too.
  std::unique_ptr<Connection> conn(new Connection(raw));
  if (rc != SQLITE_OK) {
    // The handle is null when SQLite could not allocate it, which leaves no connection to ask for
    // a message.
    if (!raw) return fail(sqlite3_errstr(rc));
    return fail(sqlite_error(raw));
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // The journal-mode pragma is the first statement that reads the file, so a file that
  // is not a database fails here rather than at the first query.
  // Switching a new file to WAL needs a lock that SQLite's busy handler does not wait for:
  // when another program opens the same new file at this moment, try again for as long as
  // the busy time-out would have waited.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    int wal = sqlite3_exec(raw, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    if (wal == SQLITE_OK) break;
    // The mask reduces an extended result code to its primary one, so variants of SQLITE_BUSY are
    // retried too: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, the value of SQLITE_BUSY. A
    // different error ends the attempt at once.
    if ((wal & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= give_up)
      return fail(sqlite_error(raw));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Both settings belong to the connection, not to the file, so each new connection has to repeat
  // them.
  ZTRY(conn->exec("PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"));
  return conn;
}

// sqlite3_close_v2 accepts a null handle, as left by a failed open, and puts off the real close
// while statements are still unfinalized.
Connection::~Connection() {
  sqlite3_close_v2(db_);
}

Result<> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise, hence the copy.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    Error e(err ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    return fail(std::move(e));
  }
  return {};
}

// Compiles only the first statement in `sql`; text after it is ignored because no tail pointer is
// requested. Texts with several statements, such as the migrations, go through exec().
Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_));
  return Statement(db_, stmt);
}

// A query without rows is an error, while a NULL in the first column reads as 0. The statement is
// finalized on return, so it leaves no read open on the connection.
Result<int64_t> Connection::query_int64(std::string_view sql) {
  Statement st = ZTRY(prepare(sql));
  if (!ZTRY(st.step())) return fail(fmt::format("no result from {}", sql));
  return st.int64(0);
}

// BEGIN IMMEDIATE takes the write lock up front, so no other writer can change the file between
// what `body` reads and what it writes. SQLite does not nest BEGIN, so `body` must not call
// transaction() on the same connection.
Result<> Connection::transaction(const std::function<Result<>(Connection&)>& body) {
  ZTRY(exec("BEGIN IMMEDIATE"));
  auto r = body(*this);
  // A failed COMMIT replaces the successful result and takes the rollback path below, since SQLite
  // can leave the transaction open when a commit fails.
  if (r) r = exec("COMMIT");
  // The caller gets the first error. The rollback's own result is dropped because SQLite rolls
  // back by itself after some errors, and ROLLBACK then fails for want of a transaction.
  if (!r) {
    (void)exec("ROLLBACK");
    return r;
  }
  return {};
}

// ---- Pool ------------------------------------------------------------------------------

struct PooledConnection::Shared {
  using Clock = std::chrono::steady_clock;
  // `created` stays the same across checkouts while `idle_since` is renewed at each return,
  // because the two ages are held against different limits.
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point created;
    Clock::time_point idle_since;
  };

  std::filesystem::path path;
  PoolOptions options;
  // Guards `idle` and `open`. Pool::open sets path and options before the pool is shared, and they
  // are only read afterwards, so they need no lock.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Idle> idle;
  size_t open = 0;  // idle plus checked out

  void put_back(std::unique_ptr<Connection> conn, Clock::time_point created) {
    // Declared outside the locked block so that an expired connection is closed after the mutex is
    // released, not while other threads wait for it.
    std::unique_ptr<Connection> retired;
    {
      std::lock_guard lock(mu);
      // Lifetime counts from creation, however busy the connection was: with the default of 1800
      // seconds, one opened 1801 seconds ago is closed here instead of going back to the idle
      // list.
      if (Clock::now() - created >= options.max_lifetime) {
        retired = std::move(conn);
        --open;
      } else {
        idle.push_back({std::move(conn), created, Clock::now()});
      }
    }
    // Either branch makes room for exactly one borrower, an idle connection or a free slot in the
    // count, so waking one waiter is enough.
    cv.notify_one();
  }
};

PooledConnection::~PooledConnection() {
  // A moved-from guard has null pointers; its connection now belongs to another guard, which will
  // return it.
  if (!conn_ || !pool_) return;
  // A transaction left open by the last user must not leak into the next one.
  if (!sqlite3_get_autocommit(conn_->raw())) (void)conn_->exec("ROLLBACK");
  pool_->put_back(std::move(conn_), created_);
}

Result<Pool> Pool::open(const std::filesystem::path& path, PoolOptions options) {
  auto s = std::make_shared<PooledConnection::Shared>();
  s->path = path;
  s->options = options;
  Pool pool(std::move(s));
  { auto first = ZTRY(pool.get()); }
  return pool;
}

// Each round drops stale idle connections, then takes an idle one, then opens a new one if the
// limit allows. Only when none of this works does it sleep until a connection or slot is released
// or the deadline passes.
Result<PooledConnection> Pool::get() const {
  using Clock = PooledConnection::Shared::Clock;
  auto& s = *s_;
  const auto deadline = Clock::now() + s.options.acquire_timeout;
  std::vector<std::unique_ptr<Connection>> retired;  // closed after the lock is released
  // Declared after `retired` and therefore destroyed before it, which is what frees the mutex
  // before those connections close.
  std::unique_lock lock(s.mu);
  for (;;) {
    const auto now = Clock::now();
    // Age limits are applied when somebody asks for a connection, not by a timer, so an unused
    // pool keeps its idle connections open until the next get().
    std::erase_if(s.idle, [&](PooledConnection::Shared::Idle& i) {
      bool stale =
          now - i.idle_since >= s.options.idle_timeout || now - i.created >= s.options.max_lifetime;
      if (stale) {
        retired.push_back(std::move(i.conn));
        --s.open;
      }
      return stale;
    });
    if (!s.idle.empty()) {
      // Takes the connection returned last, so under light load the same few are reused while the
      // others age towards idle_timeout.
      auto i = std::move(s.idle.back());
      s.idle.pop_back();
      return PooledConnection(s_, std::move(i.conn), i.created);
    }
    if (s.open < s.options.max_connections) {
      // Reserves the slot before unlocking, because opening can take seconds. With a limit of 4
      // and 3 open, this caller raises the count to 4 and the next one waits instead of opening a
      // fifth.
      ++s.open;
      lock.unlock();
      retired.clear();
      auto conn = Connection::open(s.path);
      if (!conn) {
        {
          std::lock_guard relock(s.mu);
          --s.open;
        }
        // The reserved slot is free again, so a waiter may try in its turn; without the signal it
        // could sleep until its own deadline.
        s.cv.notify_one();
        return fail(std::move(conn).error());
      }
      return PooledConnection(s_, std::move(*conn), Clock::now());
    }
    // Other wake-ups, spurious ones included, go round the loop and look at the shared state
    // again, since another thread may have taken the connection first.
    if (s.cv.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline)
      return fail("pool timed out while waiting for an open connection", ErrorKind::Unavailable);
  }
}

// The count includes a slot that get() has reserved for a connection still being opened.
size_t Pool::size() const {
  std::lock_guard lock(s_->mu);
  return s_->open;
}

// ---- Migrations ------------------------------------------------------------------------

const std::vector<Migration>& migrations() {
  // Keep the entries in ascending version order: check_applied and run_migrations stop at the
  // first version above their limit and would skip a lower one placed after it.
  static const std::vector<Migration> all = {
      {1, "init", kInit},
      {2, "workspace state", kWorkspaceState},
      {3, "friends", kFriends},
      {4, "pane buffers", kPaneBuffers},
      {5, "workspace position", kWorkspacePosition},
      {6, "workspace security", kWorkspaceSecurity},
      {7, "prompt queue", kPromptQueue},
      {8, "provenance", kProvenance},
  };
  return all;
}

namespace {

// OpenSSL's libcrypto is opened for the first checksum rather than when the program starts
// (see core/dynlib): its digest is all this module takes from it.
#define CRYPTO_FUNCTIONS(X) X(EVP_Digest) X(EVP_sha384)
ZINDO_DYNLIB_TABLE(Crypto, CRYPTO_FUNCTIONS)

}  // namespace

// Returns the raw digest, 48 bytes for SHA-384, and not hexadecimal text; it is stored and
// compared as a blob.
Result<std::string> checksum(std::string_view sql) {
  const Crypto& c = ZTRY(dynlib::load<Crypto>({"libcrypto.so.3"}, "libcrypto"));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (c.EVP_Digest(sql.data(), sql.size(), md, &len, c.EVP_sha384(), nullptr) != 1)
    return fail("could not compute a migration's checksum");
  return std::string(reinterpret_cast<const char*>(md), len);
}

namespace {

// The recorded migrations by version, with their checksums; a row not marked successful
// stops the reading.
Result<std::map<int64_t, std::string>> read_applied(Connection& conn) {
  {
    // run_migrations only inserts rows marked successful, within the migration's own transaction,
    // so its own interrupted run leaves no such row. The ordering with LIMIT 1 makes the message
    // name the lowest version.
    auto dirty = ZTRY(conn.prepare(
        fmt::format("SELECT version FROM {} WHERE success = false ORDER BY version LIMIT 1",
                    kMigrationsTable)));
    if (ZTRY(dirty.step()))
      return fail(
          fmt::format("migration {} is partially applied; fix and remove row from `{}` table",
                      dirty.int64(0), kMigrationsTable));
  }
  std::map<int64_t, std::string> applied;
  auto st = ZTRY(conn.prepare(
      fmt::format("SELECT version, checksum FROM {} ORDER BY version", kMigrationsTable)));
  while (ZTRY(st.step())) applied.emplace(st.int64(0), st.blob(1));
  return applied;
}

// Refuses a recorded version this program does not know, and a recorded migration up to
// `up_to` whose text has changed.
Result<> check_applied(const std::map<int64_t, std::string>& applied, int64_t up_to) {
  // This loop ignores `up_to`: a file that records version 9 is refused by a program whose list
  // ends at 8, even when the target is lower.
  for (auto& [v, sum] : applied) {
    bool known = false;
    for (auto& m : migrations()) known = known || m.version == v;
    if (!known)
      return fail(fmt::format(
          "migration {} was previously applied but is missing in the resolved migrations", v));
  }
  for (const Migration& m : migrations()) {
    if (m.version > up_to) break;
    auto it = applied.find(m.version);
    // A version that is not recorded is merely pending and passes; its digest is not computed
    // here.
    if (it != applied.end() && it->second != ZTRY(checksum(m.sql)))
      return fail(
          fmt::format("migration {} was previously applied but has been modified", m.version));
  }
  return {};
}

}  // namespace

// The bookkeeping table records each applied migration with its checksum. A row that is
// not marked successful, a recorded version this program does not know, or a recorded
// checksum that differs from the text here stops the start-up: the file was changed by
// something else and running further migrations on it could damage it.
Result<> run_migrations(Connection& conn, int64_t target_version) {
  ZTRY(conn.exec(fmt::format(R"(CREATE TABLE IF NOT EXISTS {} (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
);)",
                             kMigrationsTable)));

  // A first look outside any transaction refuses a damaged table early and lets an
  // up-to-date database open without taking the write lock.
  auto applied = ZTRY(read_applied(conn));
  bool pending = false;
  for (const Migration& m : migrations())
    if (m.version <= target_version && !applied.contains(m.version)) pending = true;
  // Nothing needs to run, but recorded texts up to the target are still compared with the ones
  // here.
  if (!pending) return check_applied(applied, target_version);

  for (const Migration& m : migrations()) {
    if (m.version > target_version) break;
    // Computed before the transaction, so that loading libcrypto, or failing to, does not happen
    // while the write lock is held.
    const std::string sum = ZTRY(checksum(m.sql));
    // The transaction succeeds whether or not the migration had to run, so this flag is what tells
    // the two cases apart afterwards.
    bool ran = false;
    const auto started = std::chrono::steady_clock::now();
    // What is applied is read again under the write lock: another process opening the same
    // file at the same time may have applied this migration since the first look.
    ZTRY(conn.transaction([&](Connection& c) -> Result<> {
      applied = ZTRY(read_applied(c));
      // For version 5 this checks the recorded texts of 1 to 5 under the lock, so a migration is
      // not applied on top of an altered predecessor.
      ZTRY(check_applied(applied, m.version));
      if (applied.contains(m.version)) return {};
      ran = true;
      // The schema change and its row commit together: if either fails, the rollback removes both
      // and the next start finds the migration still pending.
      ZTRY(c.exec(m.sql));
      // The -1 stands in for the duration, which is known only after the commit.
      auto ins = ZTRY(c.prepare(
          fmt::format("INSERT INTO {} (version, description, success, checksum, execution_time) "
                      "VALUES (?1, ?2, TRUE, ?3, -1)",
                      kMigrationsTable)));
      return ins.bind(1, m.version).bind(2, m.description).bind_blob(3, sum).run();
    }));
    if (!ran) continue;
    const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();
    // Runs after the commit so that the time covers it. If this update fails, the function returns
    // an error but the migration stays recorded as applied, with -1 as its time.
    auto upd = ZTRY(conn.prepare(
        fmt::format("UPDATE {} SET execution_time = ?1 WHERE version = ?2", kMigrationsTable)));
    ZTRY(upd.bind(1, nanos).bind(2, m.version).run());
  }
  return {};
}

// ---- Reclaiming free pages -------------------------------------------------------------

namespace {

constexpr int64_t kMinFreedBytes = 4 * 1024 * 1024;

// A product too large for int64_t is capped instead of wrapping to a negative number, which
// should_vacuum would take for too little free space.
int64_t freed_bytes(int64_t page_size, int64_t freelist_pages) {
  int64_t out;
  if (__builtin_mul_overflow(freelist_pages, page_size, &out))
    return std::numeric_limits<int64_t>::max();
  return out;
}

}  // namespace

// Both limits are inclusive. With 4096-byte pages, 1024 free pages are exactly 4194304 bytes and
// pass the first test; in a file of 4096 pages their share is 0.25 and the answer is true, in one
// of 5000 it is about 0.2 and the answer is false.
bool should_vacuum(int64_t page_size, int64_t freelist_pages, int64_t page_count) {
  // Keeps the division below from a zero divisor when the database has no pages yet.
  if (page_count < 1) return false;
  return freed_bytes(page_size, freelist_pages) >= kMinFreedBytes &&
         static_cast<double>(freelist_pages) / static_cast<double>(page_count) >= 0.25;
}

void reclaim_free_pages(Connection& conn) {
  auto page_size = conn.query_int64("PRAGMA page_size");
  if (!page_size) return;
  auto freelist = conn.query_int64("PRAGMA freelist_count");
  if (!freelist) return;
  auto pages = conn.query_int64("PRAGMA page_count");
  if (!pages) return;
  if (!should_vacuum(*page_size, *freelist, *pages)) return;
  // Based on the counts read before VACUUM, so the logged figure is the size of the free pages and
  // not a measured change in file size.
  const int64_t freed = freed_bytes(*page_size, *freelist);

  if (auto v = conn.exec("VACUUM"); !v) {
    log::warn(kTarget, "VACUUM failed; continuing", {{"error", v.error().message}});
    return;
  }
  // In WAL mode VACUUM writes the new pages to the log first. The checkpoint moves them into the
  // database file, which can then shrink, and TRUNCATE cuts the log to zero length.
  if (auto c = conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"); !c) {
    log::warn(kTarget, "post-VACUUM checkpoint failed", {{"error", c.error().message}});
    return;
  }
  log::info(kTarget, "vacuumed the workspace database", {{"freed_bytes", std::to_string(freed)}});
}

Result<Pool> init_pool(const std::filesystem::path& path) {
  Pool pool = ZTRY(Pool::open(path));
  {
    // Borrowed in an inner block so that the connection is back in the pool, idle, before the pool
    // reaches the caller.
    auto conn = ZTRY(pool.get());
    ZTRY(run_migrations(*conn));
    reclaim_free_pages(*conn);
  }
  return pool;
}

}  // namespace zindo::core::db
