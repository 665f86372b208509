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

}  // namespace
}  // namespace zindo::shell
