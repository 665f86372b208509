/*
 * Checks the pane output ring against a computed byte stream, and the read-write lock between a
 * plain thread and a coroutine. The ring tests append batches and compare the snapshot with the
 * tail of everything sent so far. The lock test makes a writer queue behind a held read, then
 * releases the read and waits for the writer to finish.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>

#include "desktop/runtime.hpp"
#include "desktop/state.hpp"

namespace zindo::desktop {
namespace {

// Each byte follows from its position in the stream, so stream(2, 10) is 73, 80 and continues
// stream(10) without a seam. Lost or reordered bytes show up as a mismatch.
std::vector<std::uint8_t> stream(std::size_t n, std::size_t from = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((from + i) * 7 + 3);
  return v;
}

TEST(OutputRing, KeepsTheLastCapacityBytesInOrder) {
  constexpr auto kCap = OutputRing::kCapacity;
  PaneOutput out;
  EXPECT_TRUE(out.ring.snapshot_bytes().empty());
  EXPECT_EQ(out.total, out.persisted_total);

  out.append(stream(10));
  EXPECT_EQ(out.ring.snapshot_bytes(), stream(10));
  EXPECT_EQ(out.total, 10u);

  PaneOutput big;
  auto all = stream(200000);
  // One batch larger than the ring: of 200000 bytes the first 68928 are dropped, yet total counts
  // them all.
  big.append(all);
  EXPECT_EQ(big.total, 200000u);
  EXPECT_EQ(big.ring.snapshot_bytes(), std::vector<std::uint8_t>(all.end() - kCap, all.end()));

  PaneOutput full;
  full.append(stream(kCap));
  full.append(stream(1, kCap));
  EXPECT_EQ(full.ring.snapshot_bytes(), stream(kCap, 1));  // bytes 2 … 131073 of the stream
}

TEST(OutputRing, WrappedContentComesBackInStreamOrder) {
  // Many odd-sized batches move the read position around the storage.
  PaneOutput out;
  std::vector<std::uint8_t> all;
  std::size_t pos = 0;
  // The sum first passes the capacity of 131072 at the fourth batch (160003); the fifth is one
  // byte short of it, so a single older byte must survive.
  for (std::size_t n : {50000u, 70000u, 3u, 40000u, 131071u, 9999u}) {
    auto b = stream(n, pos);
    pos += n;
    all.insert(all.end(), b.begin(), b.end());
    out.append(b);
    auto want = std::vector<std::uint8_t>(
        all.end() - static_cast<std::ptrdiff_t>(std::min(all.size(), OutputRing::kCapacity)),
        all.end());
    ASSERT_EQ(out.ring.snapshot_bytes(), want) << "after a batch of " << n;
  }
  EXPECT_EQ(out.total, all.size());
}

TEST(AsyncRwLock, WriterWaitsForReadersAndTasksAreNotBlocked) {
  Runtime rt(2, 1);
  AsyncRwLock<int> lock(0);
  std::atomic<int> step{0};
  std::promise<void> done;
  auto reader = lock.read_blocking();  // held by this (plain) thread
  // A named coroutine lambda: its captures must outlive the task.
  auto writer = [&]() -> asio::awaitable<void> {
    auto w = co_await lock.write();
    *w = 42;
    step = 2;
    done.set_value();
  };
  rt.spawn(writer());
  // A later reader queues behind the waiting writer, so writers are not starved.
  auto queued = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (lock.waiting() == 0 && std::chrono::steady_clock::now() < queued)
    std::this_thread::yield();
  ASSERT_EQ(lock.waiting(), 1u);
  EXPECT_FALSE(lock.try_read());
  // Stored before the read is released: had the writer run too early, this 1 would overwrite its 2
  // and the last check would fail.
  step = 1;
  { auto gone = std::move(reader); }
  done.get_future().wait();
  EXPECT_EQ(step.load(), 2);
  EXPECT_EQ(*lock.read_blocking(), 42);
}

}  // namespace
}  // namespace zindo::desktop
