#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "core/tests/support/test_support.hpp"
#include "desktop/graph.hpp"
#include "desktop/tests/graph_engine_support.hpp"
#include "kg/membership.hpp"

namespace zindo::desktop::graph {
namespace {

std::optional<Membership> primary(Runtime& rt, const std::string& person) {
  std::promise<std::optional<Membership>> done;
  rt.spawn([](Runtime& r, std::string p,
              std::promise<std::optional<Membership>>& out) -> asio::awaitable<void> {
    out.set_value(co_await primary_membership(r, std::move(p)));
  }(rt, person, done));
  return done.get_future().get();
}

TEST(PrimaryMembership, NoneWithoutTheEngineAndAfterTheTimeLimit) {
  testing::TempHome home;
  testing::ScopedEnv hub("ZINDO_EMBED_HUB", "http://127.0.0.1:1");
  Runtime rt(2, 2);
  EXPECT_FALSE(primary(rt, "me"));  // never set up

  // A server on the engine's port that accepts and never answers.
  testing::EngineDocker port_lock;
  ASSERT_TRUE(port_lock.locked());
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(15432);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 16), 0);
  testing::write_file(graph_dir() / "runtime-url", runtime_url(std::string(64, 'b')));
  ::chmod((graph_dir() / "runtime-url").c_str(), 0600);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(primary(rt, "me"));
  // Well before the pool's own 3 s wait for a connection would have ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  ::close(s);
}

TEST(PrimaryMembership, TheFirstMembershipOfTheLocalPerson) {
  testing::TempHome home;
  testing::ScopedEnv hub("ZINDO_EMBED_HUB", "http://127.0.0.1:1");
  testing::EngineDocker docker;
  ASSERT_TRUE(docker.locked());
  ASSERT_TRUE(up());
  Runtime rt(2, 2);
  EXPECT_FALSE(primary(rt, "me"));
  const std::string org = "11111111-1111-4111-8111-111111111111";
  ASSERT_TRUE(mirror_membership("me", org, "Acme",
                                Team{"22222222-2222-4222-8222-222222222222", "Core"}, "member"));
  ASSERT_TRUE(mirror_membership("me", org, "Acme", std::nullopt, "member"));  // idempotent
  auto m = primary(rt, "me");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->org_id, org);
  EXPECT_FALSE(m->team_id);  // the second mirror cleared the team
  EXPECT_EQ(cached_graphs(), 1u);
  EXPECT_TRUE(kg("") && kg("zindo-local"));
  EXPECT_EQ(cached_graphs(), 1u);  // every local key shares one handle
  ASSERT_TRUE(down());
}

}  // namespace
}  // namespace zindo::desktop::graph
