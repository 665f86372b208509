#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "desktop/runtime.hpp"

namespace zindo::desktop {
namespace {

// Work that blocks takes a thread of its own beyond the kept ones, so later work still
// runs; the extra threads end once idle, down to the kept number.
TEST(BlockingPool, GrowsPastBlockedWorkAndShrinksWhenIdle) {
  BlockingPool pool(2, 16, std::chrono::milliseconds(20));
  constexpr int kBlocked = 6;
  std::latch started(kBlocked);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < kBlocked; ++i)
    pool.post([&, released] {
      started.count_down();
      released.wait();
    });
  started.wait();
  std::promise<void> ran;
  pool.post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pool.threads(), kBlocked + 1u);

  release.set_value();
  for (int i = 0; i < 500 && pool.threads() > 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pool.threads(), 2u);
  // The pool still serves after shrinking.
  std::promise<void> again;
  pool.post([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(BlockingPool, CapLimitsThreadsAndQueuedWorkWaits) {
  BlockingPool pool(1, 2, std::chrono::seconds(30));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch started(2);
  for (int i = 0; i < 2; ++i)
    pool.post([&, released] {
      started.count_down();
      released.wait();
    });
  started.wait();
  std::promise<void> third;
  pool.post([&] { third.set_value(); });
  EXPECT_EQ(pool.threads(), 2u);
  release.set_value();
  EXPECT_EQ(third.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A value and an exception from blocking work both come back to the awaiting task.
TEST(Runtime, BlockingGivesBackValueOrException) {
  Runtime rt(1, 1);
  std::promise<std::pair<int, std::string>> out;
  auto task = [&]() -> asio::awaitable<void> {
    int v = co_await rt.blocking([] { return 41 + 1; });
    std::string what;
    try {
      co_await rt.blocking([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    out.set_value({v, what});
  };
  rt.spawn(task());
  auto f = out.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::pair<int, std::string>{42, "disk gone"}));
}

// A task on a strand that waits for a lock, is let in from another thread and then ends must
// leave the strand's reference count whole: one reference too few frees the strand while it
// still runs (found as a crash in pthread_mutex_lock, and by the address sanitizer).
TEST(AsyncRwLock, WaitersOnStrandsThatEndLeaveTheirStrandsWhole) {
  Runtime rt(2, 1);
  AsyncRwLock<int> lock;
  for (int round = 0; round < 200; ++round) {
    std::promise<void> ended;
    {
      auto held = lock.write_blocking();
      auto task = [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.write();
        ++*guard;
      };
      asio::co_spawn(asio::make_strand(rt.io()), task(),
                     [&](std::exception_ptr) { ended.set_value(); });
      while (lock.waiting() == 0) std::this_thread::yield();
    }
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_EQ(*lock.read_blocking(), 200);
}

// Tasks handed places in one order run in that order whatever order they start in; a place
// given up early holds nobody up, and an empty turn does not wait.
TEST(Turnstile, TasksGoInTheOrderTheirPlacesWereTaken) {
  Runtime rt(2, 1);
  Turnstile line;
  EXPECT_FALSE(line.busy());
  std::vector<Turnstile::Turn> turns;
  for (int i = 0; i < 4; ++i) turns.push_back(line.take());
  EXPECT_TRUE(line.busy());
  std::mutex mu;
  std::vector<int> ran;
  std::latch done(3);
  auto in_turn = [&](int i, Turnstile::Turn turn) -> asio::awaitable<void> {
    co_await line.wait(turn);
    {
      std::lock_guard lock(mu);
      ran.push_back(i);
    }
    turn.leave();
    done.count_down();
  };
  turns[2].leave();
  rt.spawn(in_turn(3, std::move(turns[3])));
  rt.spawn(in_turn(1, std::move(turns[1])));
  rt.spawn(in_turn(-1, Turnstile::Turn()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ran, std::vector<int>{-1}) << "only the empty turn may go while the first is held";
  }
  turns[0].leave();
  done.wait();
  EXPECT_EQ(ran, (std::vector<int>{-1, 1, 3}));
  EXPECT_FALSE(line.busy());
}

}  // namespace
}  // namespace zindo::desktop
