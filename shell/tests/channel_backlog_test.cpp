// The per-channel bound on bytes a page has not taken yet.
#include <gtest/gtest.h>

#include "shell/shell.hpp"

namespace zindo::shell {
namespace {

TEST(ChannelBacklog, RefusesPastTheLimitPerChannelUntilThePageCatchesUp) {
  ChannelBacklog backlog(100);
  Channel a{"main", 1}, b{"main", 2}, other_window{"pane-x", 1};
  EXPECT_TRUE(backlog.reserve(a, 60));
  EXPECT_TRUE(backlog.reserve(a, 40));
  EXPECT_FALSE(backlog.reserve(a, 1));  // full: nothing more is held for it
  EXPECT_EQ(backlog.pending(a), 100u);
  EXPECT_TRUE(backlog.reserve(b, 100));  // other channels have their own room
  EXPECT_TRUE(backlog.reserve(other_window, 100));
  backlog.release(a, 60);
  EXPECT_TRUE(backlog.has_room(a, 10));
  EXPECT_FALSE(backlog.has_room(a, 61));
  EXPECT_TRUE(backlog.reserve(a, 50));
  EXPECT_FALSE(backlog.reserve(a, 11));
  // An empty channel has room for any one send.
  backlog.release(a, 90);
  EXPECT_TRUE(backlog.has_room(a, 500));
}

// A sender waiting for room is woken once, by the release that makes enough of it, and not
// by one that leaves the channel still too full.
TEST(ChannelBacklog, WakesAWaitingSenderOnceThereIsRoom) {
  ChannelBacklog backlog(100);
  Channel a{"main", 1}, b{"main", 2};
  int now = 0, later = 0, other = 0;
  backlog.when_room(a, 50, [&] { ++now; });  // empty: at once
  EXPECT_EQ(now, 1);
  ASSERT_TRUE(backlog.reserve(a, 90));
  ASSERT_TRUE(backlog.reserve(b, 100));
  backlog.when_room(a, 50, [&] { ++later; });
  backlog.when_room(b, 10, [&] { ++other; });
  backlog.release(a, 20);  // 70 pending: 50 more do not fit yet
  EXPECT_EQ(later, 0);
  backlog.release(a, 30);  // 40 pending
  EXPECT_EQ(later, 1);
  backlog.release(a, 40);
  EXPECT_EQ(later, 1);  // once
  EXPECT_EQ(other, 0);
  // A window that went lets go of everything held for it.
  backlog.release_window("main");
  EXPECT_EQ(other, 1);
  EXPECT_EQ(backlog.pending(b), 0u);
}

}  // namespace
}  // namespace zindo::shell
