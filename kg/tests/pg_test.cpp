/*
 * Tests the connection pool and the KnowledgeGraph handle built on it. acquire lends a connection
 * as a Lease, whose end gives it back, and Pool::exec runs a single statement on a pooled
 * connection. The last argument of Pool::open decides when failures show: with true, open itself
 * fails if the database cannot be reached, with false the error waits for acquire. Several tests
 * allow one connection only, so that consecutive statements must share it or see it replaced.
 * Tests that need a real server begin with or contain ZINDO_REQUIRE_PG, and the others use port 1
 * of loopback as a dead address.
 */
#include "kg/pg.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "kg/lib.hpp"
#include "kg/tests/kg_test_util.hpp"

namespace zindo::kg::pg {
namespace {

TEST(Pool, ValuesAreBoundNeverSpliced) {
  ZINDO_REQUIRE_PG(url);
  auto pool = Pool::open(url, PoolOptions{}, true);
  ASSERT_TRUE(pool) << pool.error().message;
  // Spliced into the statement, the quote would end the literal. Bound as a parameter, the text
  // comes back unchanged, and nullptr arrives as SQL NULL.
  auto r = (*pool)->exec("SELECT $1::text AS v, $2::text AS n", {"x'); DROP TABLE y; --", nullptr});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*(*r)[0].text("v"), "x'); DROP TABLE y; --");
  EXPECT_EQ(*(*r)[0].opt_text("n"), std::nullopt);
  // A text value with a NUL would reach the server cut short: it is refused whole.
  auto cut = (*pool)->exec("SELECT $1::text AS v", {std::string("a\0b", 3)});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message,
            "a text value holds a NUL character, which the database cannot store");
  auto lease = (*pool)->acquire();
  ASSERT_TRUE(lease);
  // Prepared statements apply the same check, even to a text that is one NUL and nothing else.
  EXPECT_FALSE((*lease)->prepared("SELECT $1::text AS v", {std::string("\0", 1)}));
  auto bytes =
      (*lease)->exec("SELECT length($1::bytea) AS n", {Param::bytes(std::string("a\0b", 3))});
  // Bytes may hold a NUL, and all three arrive. The explicit length in the std::string is needed,
  // since a plain literal would end at the NUL and give 1.
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*(*bytes)[0].integer("n"), 3);
  auto err = (*pool)->exec("SELECT * FROM no_such_table");
  ASSERT_FALSE(err);
  // Only the server's primary message is passed on, without a severity in front.
  EXPECT_EQ(err.error().message, "relation \"no_such_table\" does not exist");
}

TEST(ScrubPassword, CoversEveryPlaceAUrlCanHoldThePassword) {
  // The password may stand in the user part, in a query parameter at any position, or in a
  // key=value string. It is masked both as written and percent-decoded: p%40ss also hides p@ss.
  // Without a password the message stays as it is.
  struct Case {
    const char* url;
    const char* message;
    const char* scrubbed;
  } cases[] = {
      {"postgres://u:s3cret@h/db", "auth failed for s3cret", "auth failed for ***"},
      {"postgres://u:p%40ss@h/db", "p%40ss or p@ss", "*** or ***"},
      {"postgres://u@h/db?password=s3cret&sslmode=disable", "bad s3cret", "bad ***"},
      {"postgresql://h/db?sslmode=disable&password=a%26b", "a%26b then a&b", "*** then ***"},
      {"host=h dbname=d password=kv-secret", "failed: kv-secret", "failed: ***"},
      {"postgres://u@h/db", "no password here", "no password here"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_password(c.message, c.url), c.scrubbed) << c.url;
}

TEST(Pool, WaitsAtMostTheAcquireTimeOutForAFreeConnection) {
  ZINDO_REQUIRE_PG(url);
  PoolOptions o;
  o.max_connections = 1;
  // Long enough for the first connection to be made on a loaded machine.
  o.acquire_timeout = std::chrono::milliseconds(1500);
  auto pool = *Pool::open(url, o, false);
  {
    // held keeps the only connection until this block ends, so the second acquire has to wait its
    // full 1.5 s and then fail.
    auto held = pool->acquire();
    ASSERT_TRUE(held);
    auto second = pool->acquire();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "pool timed out while waiting for an open connection");
    EXPECT_EQ(second.error().kind, core::ErrorKind::Unavailable);
  }
  EXPECT_TRUE(pool->acquire()) << "the returned connection is handed out again";
}

TEST(Pool, ARefusedConnectionIsUnavailableAndOtherFailuresAreNot) {
  // Nothing listens on port 1 of loopback.
  auto refused = Pool::open("postgresql://u:p@127.0.0.1:1/db", PoolOptions{}, true);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("Connection refused"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(refused.error().kind, core::ErrorKind::Unavailable);

  ZINDO_REQUIRE_PG(url);
  // Replaces what follows the last slash, so server and login stay right and only the database
  // name is wrong. The server does answer, hence Other and not Unavailable.
  auto wrong = Pool::open(url.substr(0, url.rfind('/')) + "/no_such_database", PoolOptions{}, true);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, core::ErrorKind::Other) << wrong.error().message;
}

// A role allowed one connection stands in for a database at its client limit.
TEST(Pool, AFullDatabaseIsAskedAgainWithinTheAcquireTimeOut) {
  ZINDO_REQUIRE_PG(url);
  // Roles belong to the whole server and not to one database, so the name carries the test
  // database's name to keep it apart from others.
  const std::string role = "full_" + testing::database_name(url);
  ASSERT_EQ(zindo::testing::pg_exec(
                url, "CREATE ROLE " + role + " LOGIN PASSWORD 'pw' CONNECTION LIMIT 1"),
            "");
  const std::string limited = testing::with_login(url, role, "pw");
  auto holder = Pool::open(limited, PoolOptions{}, false);
  ASSERT_TRUE(holder);
  // Takes the role's only slot, so the other pools below are turned away by the server although
  // they have room themselves.
  auto held = (*holder)->acquire();
  ASSERT_TRUE(held) << held.error().message;

  PoolOptions quick;
  // Long enough for a refusal to come back on a loaded machine (the limit is checked after
  // the password).
  quick.acquire_timeout = std::chrono::seconds(10);
  auto waiter = Pool::open(limited, quick, false);
  ASSERT_TRUE(waiter);
  auto started = std::chrono::steady_clock::now();
  auto refused = (*waiter)->acquire();
  ASSERT_FALSE(refused);
  // The refusal is not passed on at once: the pool keeps asking until about its 10 s are over. The
  // 100 ms of slack allow for an end just short of the limit.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(9900));
  // The pool's own words come first and the server's reason follows, so both parts are checked.
  EXPECT_TRUE(refused.error().message.starts_with("the database has too many clients: "))
      << refused.error().message;
  EXPECT_NE(refused.error().message.find("too many connections for role"), std::string::npos);

  // The slot comes free while a second pool waits: it gets it. A connection given back to
  // its pool still takes the slot until the pool closes its idle ones.
  PoolOptions patient;
  patient.acquire_timeout = std::chrono::seconds(20);
  auto second = Pool::open(limited, patient, false);
  ASSERT_TRUE(second);
  std::optional<Result<Lease>> got;
  // The thread may ask before or after the slot is freed; either way it should get a connection
  // within 20 s. got is read only after join, so it needs no lock.
  std::thread t([&] { got.emplace((*second)->acquire()); });
  // Putting an error into held destroys its lease, which returns the connection to holder. This
  // has to come before release_idle, which closes idle connections only.
  held = core::fail("given back");
  (*holder)->release_idle();
  t.join();
  ASSERT_TRUE(*got) << got->error().message;
  // Ends the lease, but the connection stays open and idle in its pool, so the server still counts
  // one.
  got.reset();

  // Asked through the ordinary login, since the limited role would need a second slot to ask.
  const std::string count = "SELECT count(*) FROM pg_stat_activity WHERE usename = '" + role + "'";
  EXPECT_EQ(testing::pg_value(url, count), "1");
  (*second)->release_idle();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A session can stay listed for a moment after the client closes it, so the count is polled for
  // up to 10 s.
  while (testing::pg_value(url, count) != "0" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(testing::pg_value(url, count), "0");
  EXPECT_EQ(zindo::testing::pg_exec(url, "DROP ROLE " + role), "");
}

TEST(Pool, IdleAndOldConnectionsAreReplaced) {
  ZINDO_REQUIRE_PG(url);
  // The backend's process id identifies a connection: equal ids mean the same one was used again.
  auto backend = [](Pool& p) { return *(*p.exec("SELECT pg_backend_pid() AS b"))[0].text("b"); };
  PoolOptions keep;
  auto kept = *Pool::open(url, keep, true);
  EXPECT_EQ(backend(*kept), backend(*kept)) << "a pooled connection is reused";
  // The member pointers run the same check for each limit, while the other one keeps its default.
  for (auto limit : {&PoolOptions::idle_timeout, &PoolOptions::max_lifetime}) {
    PoolOptions o;
    // With a limit of zero a connection is already too old when it is wanted again, so the two
    // calls meet different backends.
    o.*limit = std::chrono::seconds(0);
    auto pool = *Pool::open(url, o, true);
    EXPECT_NE(backend(*pool), backend(*pool));
  }
}

// A pooled connection the server has ended meanwhile (an administrator, a restart, a
// pooler's time-out) is never handed out: the next statement runs on a new one.
TEST(Pool, AConnectionTheServerEndedIsReplacedBeforeUse) {
  ZINDO_REQUIRE_PG(url);
  auto backend = [](Pool& p) { return *(*p.exec("SELECT pg_backend_pid() AS b"))[0].text("b"); };
  PoolOptions o;
  // With room for only one, the ended connection must also give up its place before a new one can
  // be made.
  o.max_connections = 1;
  auto pool = *Pool::open(url, o, true);
  std::string first = backend(*pool);
  EXPECT_EQ(backend(*pool), first) << "a pooled connection is reused";
  // Sent over a connection outside the pool, so the pool learns nothing of it from the call.
  ASSERT_EQ(zindo::testing::pg_exec(url, "SELECT pg_terminate_backend(" + first + ")"), "");
  // The server's goodbye reaches the idle connection's socket a moment later.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The first round meets the ended connection, the second uses its replacement.
  for (int i = 0; i < 2; ++i) {
    auto r = pool->exec("SELECT pg_backend_pid() AS b");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE(*(*r)[0].text("b"), first);
  }
}

TEST(Pool, ConnectionLeftInATransactionIsRolledBackOnReturn) {
  ZINDO_REQUIRE_PG(url);
  PoolOptions o;
  o.max_connections = 1;
  auto pool = *Pool::open(url, o, true);
  ASSERT_TRUE(pool->exec("CREATE TABLE t (v int)"));
  {
    auto c = *pool->acquire();
    ASSERT_TRUE(c->exec("BEGIN"));
    ASSERT_TRUE(c->exec("INSERT INTO t VALUES (1)"));
  }  // abandoned
  // This runs after the abandoned work in a pool of one. If the same connection still had its
  // transaction open, it would see its own uncommitted row and count 1.
  auto n = pool->exec("SELECT count(*) AS n FROM t");
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*(*n)[0].integer("n"), 0);
}

TEST(Pool, CloseWaitsForLentConnections) {
  ZINDO_REQUIRE_PG(url);
  auto pool = *Pool::open(url, PoolOptions{}, true);
  std::atomic<bool> returned{false};
  // The capture is evaluated in the calling thread, so the lease is already out when close() is
  // called.
  std::thread user([&, lease = std::make_shared<Lease>(*pool->acquire())]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Set before the lease goes back: close() may return right after that, and the check must then
    // find true.
    returned = true;
    lease.reset();
  });
  pool->close();
  EXPECT_TRUE(returned);
  user.join();
  EXPECT_FALSE(pool->acquire());
}

TEST(KnowledgeGraph, LazyHandleOpensNothingAndFailsFastWhenDown) {
  // The handle is made although nothing answers at the address, and the first statement brings the
  // error. connect, at the same address, fails by itself.
  auto kg = KnowledgeGraph::connect_lazy("postgres://u:pw@127.0.0.1:1/none");
  ASSERT_TRUE(kg) << kg.error().message;
  auto t0 = std::chrono::steady_clock::now();
  auto r = kg->pool().exec("SELECT 1");
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_FALSE(KnowledgeGraph::connect("postgres://u:pw@127.0.0.1:1/none"));
}

TEST(KnowledgeGraph, OpeningAHandleCallsTheEmbedderHooks) {
  int opened = 0;
  std::string embedded;
  set_embed_hooks({[&](const KnowledgeGraph&) { ++opened; },
                   [&](const KnowledgeGraph&, const std::string& id, const std::string& label,
                       const std::optional<std::string>& body) {
                     embedded = id + "|" + label + "|" + body.value_or("-");
                   }});
  auto kg = KnowledgeGraph::connect_lazy("postgres://127.0.0.1:1/none");
  ASSERT_TRUE(kg);
  // The hook runs when the handle is opened, even a lazy one that has made no connection.
  EXPECT_EQ(opened, 1);
  kg->spawn_embed("id", "label", std::nullopt);
  EXPECT_EQ(embedded, "id|label|-");
  // The hooks refer to local variables of this test, so they must be removed before it ends. With
  // none set, spawn_embed does nothing and embedded keeps its old value.
  set_embed_hooks({});
  kg->spawn_embed("id", "other", "b");
  EXPECT_EQ(embedded, "id|label|-");
}

}  // namespace
}  // namespace zindo::kg::pg
