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
  auto r = (*pool)->exec("SELECT $1::text AS v, $2::text AS n", {"x'); DROP TABLE y; --", nullptr});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*(*r)[0].text("v"), "x'); DROP TABLE y; --");
  EXPECT_EQ(*(*r)[0].opt_text("n"), std::nullopt);
  auto err = (*pool)->exec("SELECT * FROM no_such_table");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "relation \"no_such_table\" does not exist");
}

TEST(Pool, WaitsAtMostTheAcquireTimeOutForAFreeConnection) {
  ZINDO_REQUIRE_PG(url);
  PoolOptions o;
  o.max_connections = 1;
  // Long enough for the first connection to be made on a loaded machine.
  o.acquire_timeout = std::chrono::milliseconds(1500);
  auto pool = *Pool::open(url, o, false);
  {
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
  auto wrong = Pool::open(url.substr(0, url.rfind('/')) + "/no_such_database", PoolOptions{}, true);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, core::ErrorKind::Other) << wrong.error().message;
}

TEST(Pool, IdleAndOldConnectionsAreReplaced) {
  ZINDO_REQUIRE_PG(url);
  auto backend = [](Pool& p) { return *(*p.exec("SELECT pg_backend_pid() AS b"))[0].text("b"); };
  PoolOptions keep;
  auto kept = *Pool::open(url, keep, true);
  EXPECT_EQ(backend(*kept), backend(*kept)) << "a pooled connection is reused";
  for (auto limit : {&PoolOptions::idle_timeout, &PoolOptions::max_lifetime}) {
    PoolOptions o;
    o.*limit = std::chrono::seconds(0);
    auto pool = *Pool::open(url, o, true);
    EXPECT_NE(backend(*pool), backend(*pool));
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
  auto n = pool->exec("SELECT count(*) AS n FROM t");
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*(*n)[0].integer("n"), 0);
}

TEST(Pool, CloseWaitsForLentConnections) {
  ZINDO_REQUIRE_PG(url);
  auto pool = *Pool::open(url, PoolOptions{}, true);
  std::atomic<bool> returned{false};
  std::thread user([&, lease = std::make_shared<Lease>(*pool->acquire())]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    returned = true;
    lease.reset();
  });
  pool->close();
  EXPECT_TRUE(returned);
  user.join();
  EXPECT_FALSE(pool->acquire());
}

TEST(KnowledgeGraph, LazyHandleOpensNothingAndFailsFastWhenDown) {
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
  EXPECT_EQ(opened, 1);
  kg->spawn_embed("id", "label", std::nullopt);
  EXPECT_EQ(embedded, "id|label|-");
  set_embed_hooks({});
  kg->spawn_embed("id", "other", "b");
  EXPECT_EQ(embedded, "id|label|-");
}

}  // namespace
}  // namespace zindo::kg::pg
