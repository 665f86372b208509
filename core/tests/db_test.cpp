/*
 * Tests the database layer against real SQLite files in temporary folders: migrations and their
 * records, schema defaults and cascades, the pool's limits and reuse rules, and the vacuum at
 * opening. A typical test opens a file with `init_pool`, borrows a connection and reads it back
 * through `count` and `column`, which record a failed query but still return a value. Where a test
 * is about a second opening, the first pool sits in its own block so that it is closed by then.
 * Log capture replaces the sink set through `log::init`, so two captures must not overlap.
 */
#include "core/db.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>

#include "core/log.hpp"
#include "core/tests/support/test_support.hpp"

namespace zindo::core::db {
namespace {

using zindo::testing::TempDir;
namespace fs = std::filesystem;

// Collects the records of zindo_core::db while alive.
class LogCapture {
 public:
  // The sink holds `this`, so the object must stay where it is while installed. Records may arrive
  // from another thread, hence the lock.
  LogCapture() {
    log::init(*log::Filter::parse("zindo_core=debug"), [this](const log::Record& r) {
      std::lock_guard lock(mu_);
      records_.push_back(r);
    });
  }
  // The sink is replaced before the members are destroyed; a record logged later would otherwise
  // reach a dead mutex and vector.
  ~LogCapture() { log::init(log::Filter{}, nullptr); }
  // Returns a copy, so a caller can loop over it without holding the lock while more records
  // arrive.
  std::vector<log::Record> records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<log::Record> records_;
};

// Takes the Result by reference because the connection belongs to the PooledConnection inside it:
// the caller's variable must outlive the returned reference. The first `*` opens the Result, the
// second the pooled handle.
Connection& must(Result<PooledConnection>& r) {
  EXPECT_TRUE(r) << r.error().message;
  return **r;
}

// A failed query gives -1, which no row count can equal, so the caller's comparison fails as well.
int64_t count(Connection& c, const std::string& sql) {
  auto n = c.query_int64(sql);
  EXPECT_TRUE(n) << sql << ": " << n.error().message;
  return n.value_or(-1);
}

// Reads the first column of each row. A step that fails ends the loop just as the last row does,
// so an error part way shows up as a shorter list.
std::vector<std::string> column(Connection& c, const std::string& sql) {
  std::vector<std::string> out;
  auto st = c.prepare(sql);
  EXPECT_TRUE(st) << st.error().message;
  while (st->step().value_or(false)) out.push_back(st->text(0));
  return out;
}

// The whole schema and the bookkeeping rows, as text, to compare two states of a file.
std::vector<std::string> snapshot(Connection& c) {
  // SQLite stores a null `sql` for the indexes it makes itself, and `||` with a null gives null,
  // so without `ifnull` those rows would lose their names too.
  auto out = column(c,
                    "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master "
                    "ORDER BY name");
  // The install and execution times are included so that a migration applied again would show even
  // if it left the same schema. The checksum is a blob and goes through `hex` to be joined as
  // text.
  for (auto& row : column(c, std::string("SELECT version || description || installed_on || "
                                         "execution_time || hex(checksum) FROM ") +
                                 kMigrationsTable + " ORDER BY version"))
    out.push_back(row);
  return out;
}

// `path` is built from `dir`, so `dir` must be declared first. Tests declare their Db before any
// pool, so connections close before the folder object is destroyed.
struct Db {
  TempDir dir;
  fs::path path = dir.path() / "zindo.db";
};

TEST(Migrations, NewDatabaseGetsEveryTableAndEightRecordedMigrations) {
  Db db;
  auto pool = init_pool(db.path);
  ASSERT_TRUE(pool) << pool.error().message;
  ASSERT_TRUE(fs::exists(db.path));
  auto conn = pool->get();
  Connection& c = must(conn);
  // The database and its journal files hold the user's workspaces: owner-only.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // The suffix is added to the string because SQLite names these files after the database; `/`
    // would make it a path component. They are checked while `conn` is open, since closing the
    // last connection normally removes them.
    fs::path f = db.path.string() + suffix;
    ASSERT_TRUE(fs::exists(f)) << f;
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write)
        << f;
  }

  auto tables = column(c, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  EXPECT_EQ(tables, (std::vector<std::string>{
                        "_zindo_migrations", "agent_session_status", "agent_sessions", "agents",
                        "friends", "identity", "pane_buffers", "prompt_queue_items",
                        "workspace_security", "workspace_state", "workspaces"}));
  // The name pattern leaves out the `sqlite_autoindex_` entries that SQLite creates for primary
  // keys and unique columns.
  auto indexes = column(c,
                        "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE "
                        "'idx_%' ORDER BY name");
  EXPECT_EQ(indexes, (std::vector<std::string>{
                         "idx_agent_session_status_session", "idx_agent_sessions_ended",
                         "idx_agent_sessions_pane", "idx_agent_sessions_started",
                         "idx_pane_buffers_workspace", "idx_prompt_queue_created"}));

  auto st = c.prepare(std::string("SELECT version, description, success, checksum FROM ") +
                      kMigrationsTable + " ORDER BY version");
  ASSERT_TRUE(st);
  // In version order: entry 0 describes version 1. A new migration needs an entry here and a
  // higher count at the end of the test.
  const std::vector<std::string> descriptions = {
      "init",         "workspace state",    "friends",
      "pane buffers", "workspace position", "workspace security",
      "prompt queue", "provenance"};
  size_t n = 0;
  while (st->step().value_or(false)) {
    ASSERT_LT(n, migrations().size());
    EXPECT_EQ(st->int64(0), static_cast<int64_t>(n + 1));
    EXPECT_EQ(st->text(1), descriptions[n]);
    EXPECT_EQ(st->int64(2), 1);
    EXPECT_EQ(st->blob(3).size(), 48u);  // SHA-384
    // The stored checksum must match the SQL text built into the program, so editing a migration
    // that users have already applied makes their files fail to open.
    EXPECT_EQ(st->blob(3), checksum(migrations()[n].sql).value_or(""));
    ++n;
  }
  EXPECT_EQ(n, 8u);
}

TEST(Migrations, ChecksumIsSha384OfTheText) {
  auto hex = [](const std::string& b) {
    std::string out;
    // The bytes are read as unsigned: where char is signed, 0xcb would be -53 and print as "-35"
    // instead of "cb".
    for (unsigned char ch : b) out += fmt::format("{:02x}", ch);
    return out;
  };
  EXPECT_EQ(hex(checksum("abc").value_or("")),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
            "8086072ba1e7cc2358baeca134c825a7");
}

TEST(Migrations, SecondOpeningChangesNothing) {
  Db db;
  std::vector<std::string> before;
  {
    auto pool = init_pool(db.path);
    ASSERT_TRUE(pool);
    auto conn = pool->get();
    before = snapshot(must(conn));
  }
  auto pool = init_pool(db.path);
  ASSERT_TRUE(pool) << pool.error().message;
  auto conn = pool->get();
  EXPECT_EQ(snapshot(must(conn)), before);
}

TEST(Migrations, TamperedOrUnknownRecordsStopTheOpening) {
  struct Case {
    std::string sql;
    std::string error;
  };
  const std::string t = kMigrationsTable;
  // Each case damages one record of a complete database: a checksum that no longer matches,
  // version 9 where the program knows eight, and a migration marked unsuccessful.
  const std::vector<Case> cases = {
      {"UPDATE " + t + " SET checksum = X'00' WHERE version = 3",
       "migration 3 was previously applied but has been modified"},
      {"INSERT INTO " + t +
           " (version, description, success, checksum, execution_time) "
           "VALUES (9, 'future', TRUE, X'00', 0)",
       "migration 9 was previously applied but is missing in the resolved migrations"},
      {"UPDATE " + t + " SET success = FALSE WHERE version = 6",
       "migration 6 is partially applied; fix and remove row from `_zindo_migrations` table"},
  };
  for (const Case& k : cases) {
    // A fresh file for each case, so that one case's damage cannot cause the next one's error.
    Db db;
    {
      auto pool = init_pool(db.path);
      ASSERT_TRUE(pool);
      auto conn = pool->get();
      ASSERT_TRUE(must(conn).exec(k.sql));
    }
    auto again = init_pool(db.path);
    ASSERT_FALSE(again) << k.sql;
    EXPECT_EQ(again.error().message, k.error);
  }
}

// Two programs started together on a fresh data folder: both find no migration applied,
// and each must see the other's work once it holds the write lock.
TEST(Migrations, ConcurrentOpeningsOfAFreshFileBothSucceed) {
  // Repeated because one run may happen to miss the overlap of the openings.
  for (int trial = 0; trial < 12; ++trial) {
    Db db;
    constexpr int kOpeners = 4;
    std::latch start(kOpeners);
    // Each thread writes its own element and the vector is read after the joins, so no lock is
    // needed.
    std::vector<std::string> errors(kOpeners);
    std::vector<std::thread> threads;
    for (int i = 0; i < kOpeners; ++i)
      threads.emplace_back([&, i] {
        // Holds every thread until all four have arrived; otherwise the first could finish its
        // migrations before the last had started.
        start.arrive_and_wait();
        auto pool = init_pool(db.path);
        if (!pool) errors[i] = pool.error().message;
      });
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "") << "trial " << trial;
    auto pool = init_pool(db.path);
    ASSERT_TRUE(pool);
    auto conn = pool->get();
    EXPECT_EQ(count(must(conn), std::string("SELECT count(*) FROM ") + kMigrationsTable),
              static_cast<int64_t>(migrations().size()));
  }
}

TEST(Migrations, ExistingWorkspaceGetsPositionZero) {
  Db db;
  {
    // Opens a bare connection, since `init_pool` would apply every migration. Stopping after 4
    // leaves the file just before "workspace position", the fifth.
    auto conn = Connection::open(db.path);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(run_migrations(**conn, 4));
    ASSERT_TRUE(
        (*conn)->exec("INSERT INTO workspaces (id, name, repo_path, branch, created_at) "
                      "VALUES ('w', 'n', '/r', 'main', 5)"));
    // Confirms the starting point: the column does not exist yet, so the zero read later comes
    // from the migration.
    EXPECT_FALSE((*conn)->exec("SELECT position FROM workspaces"));
  }
  auto pool = init_pool(db.path);
  ASSERT_TRUE(pool) << pool.error().message;
  auto conn = pool->get();
  EXPECT_EQ(count(must(conn), "SELECT position FROM workspaces WHERE id = 'w'"), 0);
}

TEST(Schema, CascadesAndDefaults) {
  Db db;
  auto pool = init_pool(db.path);
  ASSERT_TRUE(pool);
  auto conn = pool->get();
  Connection& c = must(conn);
  // Parents are inserted before their children because foreign keys are enforced. Columns left out
  // here are the ones whose defaults are checked below.
  ASSERT_TRUE(c.exec(R"(
    INSERT INTO workspaces (id, name, repo_path, branch, created_at) VALUES ('w', 'n', '/r', 'b', 1);
    INSERT INTO agents (id, workspace_id, kind, last_status_at) VALUES ('a', 'w', 'claude', 1);
    INSERT INTO workspace_state (workspace_id, state_json, updated_at) VALUES ('w', '{}', 1);
    INSERT INTO workspace_security (workspace_id, secure) VALUES ('w', 1);
    INSERT INTO agent_sessions (id, pane_id, workspace_id, started_at, updated_at)
      VALUES ('s', 'p', 'w', 1, 1);
    INSERT INTO agent_session_status (session_id, at, status) VALUES ('s', 1, 'working');
    INSERT INTO prompt_queue_items (id, text, created_at) VALUES ('q', 'hi', 1);
    INSERT INTO friends (id, handle, added_at) VALUES ('f', 'bo', 1);
  )"));
  EXPECT_EQ(column(c, "SELECT status FROM agents"), std::vector<std::string>{"idle"});
  EXPECT_EQ(column(c, "SELECT image_paths || ' ' || status FROM prompt_queue_items"),
            std::vector<std::string>{"[] queued"});
  EXPECT_EQ(column(c,
                   "SELECT friend_status || ' ' || presence || ' ' || agent_count || ' ' || "
                   "ifnull(last_seen, 'null') FROM friends"),
            std::vector<std::string>{"pending_out offline 0 null"});
  EXPECT_EQ(column(c,
                   "SELECT outcome || ' ' || last_status || ' ' || cost_usd_micros FROM "
                   "agent_sessions"),
            std::vector<std::string>{"running idle 0"});

  // Foreign keys are enforced.
  EXPECT_FALSE(
      c.exec("INSERT INTO agents (id, workspace_id, kind, last_status_at) "
             "VALUES ('x', 'nope', 'claude', 1)"));

  // Agents and saved state go with their workspace, while the session and the security row stay.
  ASSERT_TRUE(c.exec("DELETE FROM workspaces WHERE id = 'w'"));
  EXPECT_EQ(count(c, "SELECT count(*) FROM agents"), 0);
  EXPECT_EQ(count(c, "SELECT count(*) FROM workspace_state"), 0);
  EXPECT_EQ(count(c, "SELECT count(*) FROM agent_sessions"), 1);
  EXPECT_EQ(count(c, "SELECT count(*) FROM workspace_security"), 1);

  ASSERT_TRUE(c.exec("DELETE FROM agent_sessions WHERE id = 's'"));
  EXPECT_EQ(count(c, "SELECT count(*) FROM agent_session_status"), 0);
}

TEST(Pool, EveryConnectionHasTheSettingsAndThereAreAtMostFour) {
  Db db;
  // The short timeout keeps the expected failure of the fifth checkout quick.
  auto pool = Pool::open(db.path, PoolOptions{.acquire_timeout = std::chrono::milliseconds(50)});
  ASSERT_TRUE(pool);
  // Keeps the connections checked out. Without it each would return at the end of its loop turn
  // and the limit would never be reached.
  std::vector<PooledConnection> held;
  for (int i = 0; i < 4; ++i) {
    auto c = pool->get();
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(count(**c, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(count(**c, "PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(column(**c, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    held.push_back(std::move(*c));
  }
  EXPECT_EQ(pool->size(), 4u);
  auto fifth = pool->get();
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().message, "pool timed out while waiting for an open connection");
  EXPECT_EQ(fifth.error().kind, ErrorKind::Unavailable);

  // A waiter gets the connection that another task returns.
  Pool waiting_pool =
      *Pool::open(db.path, PoolOptions{.acquire_timeout = std::chrono::milliseconds(5000)});
  std::vector<PooledConnection> all;
  for (int i = 0; i < 4; ++i) all.push_back(std::move(*waiting_pool.get()));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Destroying the handle returns its connection. The main thread leaves `all` alone until the
    // join.
    all.pop_back();
  });
  auto got = waiting_pool.get();
  releaser.join();
  EXPECT_TRUE(got);
  // Still four: the waiter was given the returned connection, not a fifth one.
  EXPECT_EQ(waiting_pool.size(), 4u);
}

TEST(Pool, ATransactionLeftOpenIsRolledBackOnReturn) {
  Db db;
  // With a single connection, the second checkout must get the one that was left in a transaction.
  auto pool = Pool::open(db.path, PoolOptions{.max_connections = 1});
  ASSERT_TRUE(pool);
  {
    auto c = pool->get();
    // Created outside the transaction, so the rollback removes the row but not the table.
    ASSERT_TRUE(must(c).exec("CREATE TABLE t (x INTEGER)"));
    ASSERT_TRUE((*c)->exec("BEGIN; INSERT INTO t VALUES (1)"));
  }
  auto c = pool->get();
  EXPECT_EQ(count(must(c), "SELECT count(*) FROM t"), 0);
  // BEGIN fails inside an open transaction, so its success shows that none was left.
  EXPECT_TRUE((*c)->exec("BEGIN; COMMIT"));
}

TEST(Pool, OldConnectionsAreClosedInsteadOfReused) {
  Db db;
  auto pool = Pool::open(db.path, PoolOptions{.max_lifetime = std::chrono::seconds(0)});
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->size(), 0u);  // the eager first connection was already too old
  {
    auto c = pool->get();
    EXPECT_EQ(pool->size(), 1u);
  }
  EXPECT_EQ(pool->size(), 0u);

  // A temporary table lives on one connection only: it shows whether the next checkout
  // got the same connection back.
  auto reused = [&](PoolOptions options) {
    auto p = Pool::open(db.path, options);
    EXPECT_TRUE(p);
    {
      auto c = p->get();
      EXPECT_TRUE(must(c).exec("CREATE TEMP TABLE mark (x)"));
    }
    auto c = p->get();
    return (*c)->exec("SELECT * FROM temp.mark").has_value();
  };
  EXPECT_TRUE(reused(PoolOptions{}));
  EXPECT_FALSE(reused(PoolOptions{.idle_timeout = std::chrono::seconds(0)}));
}

TEST(Pool, OpenFailuresAreReported) {
  TempDir dir;
  auto missing = init_pool(dir.path() / "no/such/folder/zindo.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "unable to open database file");

  // The file must not be empty, because SQLite accepts an empty file as a new database.
  zindo::testing::write_file(dir.path() / "junk.db", std::string(8192, 'j'));
  auto junk = init_pool(dir.path() / "junk.db");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message, "file is not a database");
}

TEST(Reclaim, ThresholdsAreFourMebibytesAndAQuarter) {
  struct Case {
    int64_t page_size, free, pages;
    bool vacuum;
  };
  // Both limits must be met, and both are inclusive. 1023 of 4092 pages is exactly a quarter, so
  // that row fails on size alone: 4,190,208 bytes against 4,194,304. In the last row a wrapped
  // product would be -2 and turn the answer to false.
  const Case cases[] = {
      {4096, 300, 1000, false},                           // 30 % but under 4 MiB
      {4096, 2000, 10000, false},                         // over 4 MiB but 20 %
      {4096, 2500, 10000, true},                          // exactly 25 %
      {4096, 1024, 4096, true},                           // exactly 4 MiB and 25 %
      {4096, 1023, 4092, false},                          // a page short of 4 MiB
      {4096, 0, 0, false},                                // empty
      {65536, 64, 256, true},                             // larger pages
      {std::numeric_limits<int64_t>::max(), 2, 4, true},  // saturates instead of overflowing
  };
  for (const Case& k : cases)
    EXPECT_EQ(should_vacuum(k.page_size, k.free, k.pages), k.vacuum)
        << k.page_size << " " << k.free << " " << k.pages;
}

// A database whose file has `free_pages` pages on its free list out of about `total`.
void make_free_pages(const fs::path& path, int total, int free_pages) {
  auto pool = init_pool(path);
  ASSERT_TRUE(pool);
  auto conn = pool->get();
  Connection& c = must(conn);
  ASSERT_TRUE(c.exec("CREATE TABLE filler (id INTEGER PRIMARY KEY, b BLOB)"));
  // One transaction for all rows, so that thousands of inserts do not each pay for a commit.
  ASSERT_TRUE(c.transaction([&](Connection& t) -> Result<> {
    for (int i = 0; i < total; ++i) {
      // With 4096-byte pages, two 3000-byte blobs do not fit on one page, so each row takes about
      // a page and deleting N rows frees about N.
      auto st = ZTRY(t.prepare("INSERT INTO filler (b) VALUES (zeroblob(3000))"));
      ZTRY(st.run());
    }
    return {};
  }));
  ASSERT_TRUE(c.exec(fmt::format("DELETE FROM filler WHERE id <= {}", free_pages)));
}

TEST(Reclaim, QuarterFreeShrinksAtOpenTenthDoesNot) {
  // 2600 of about 10000 pages is 26 %, which leaves room for the pages of other tables; 1500 is 15
  // %.
  for (int free_pages : {2600, 1500}) {
    Db db;
    make_free_pages(db.path, 10000, free_pages);
    int64_t freelist_before, page_size;
    {
      // A bare connection reads the figures without starting the reclaim, and closes before the
      // pool opens.
      auto c = Connection::open(db.path);
      ASSERT_TRUE(c);
      freelist_before = count(**c, "PRAGMA freelist_count");
      page_size = count(**c, "PRAGMA page_size");
    }
    LogCapture logs;
    auto pool = init_pool(db.path);
    ASSERT_TRUE(pool);
    auto conn = pool->get();
    int64_t freelist_after = count(must(conn), "PRAGMA freelist_count");
    std::vector<log::Record> vacuumed;
    for (auto& r : logs.records())
      if (r.message == "vacuumed the workspace database") vacuumed.push_back(r);
    if (free_pages == 2600) {
      EXPECT_GE(freelist_before, 2500);
      EXPECT_EQ(freelist_after, 0);
      ASSERT_EQ(vacuumed.size(), 1u);
      EXPECT_EQ(vacuumed[0].target, "zindo_core::db");
      EXPECT_EQ(vacuumed[0].level, log::Level::Info);
      EXPECT_EQ(vacuumed[0].fields,
                (log::Fields{{"freed_bytes", std::to_string(freelist_before * page_size)}}));
      EXPECT_EQ(fs::file_size(db.path.string() + "-wal"), 0u);  // truncated
    } else {
      // 1500 pages of 4096 bytes are about 6.1 million bytes, over the 4 MiB limit.
      EXPECT_GE(freelist_before * page_size, 4 * 1024 * 1024);  // the share alone decides
      EXPECT_EQ(freelist_after, freelist_before);
      EXPECT_TRUE(vacuumed.empty());
    }
  }
}

TEST(Reclaim, FailedVacuumIsOnlyLogged) {
  Db db;
  // About 95 % free and over 7 million bytes, so both limits are passed and the VACUUM is really
  // attempted.
  make_free_pages(db.path, 2000, 1900);
  auto c = Connection::open(db.path);
  ASSERT_TRUE(c);
  LogCapture logs;
  ASSERT_TRUE((*c)->exec("BEGIN"));  // VACUUM cannot run inside a transaction
  reclaim_free_pages(**c);
  auto records = logs.records();
  // Exactly one record: the failure is logged once, with no success message beside it.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message, "VACUUM failed; continuing");
  EXPECT_EQ(records[0].fields, (log::Fields{{"error", "cannot VACUUM from within a transaction"}}));
}

}  // namespace
}  // namespace zindo::core::db
