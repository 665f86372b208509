// How a window's queued channel data and events are taken by its page's fetches.
#include "shell/outbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zindo::shell {
namespace {

using Frames = std::vector<std::pair<std::uint32_t, std::string>>;

void push(Outbox& box, std::uint32_t id, const std::string& text) {
  box.push(id, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Frames decode(const std::string& wire) {
  Frames out;
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= std::uint32_t(static_cast<unsigned char>(wire[at + i])) << (8 * i);
    return v;
  };
  for (std::size_t at = 0; at + 8 <= wire.size();) {
    std::uint32_t id = u32(at), n = u32(at + 4);
    out.emplace_back(id, wire.substr(at + 8, n));
    at += 8 + n;
  }
  return out;
}

// A channel with little waiting goes in the next fetch beside a flood, while each channel's
// chunks keep their order and nothing is lost over the fetches that follow.
TEST(Outbox, AQuietChannelIsNotQueuedBehindAFlood) {
  Outbox box;
  EXPECT_TRUE(box.empty());
  push(box, 1, std::string(40, 'a'));
  push(box, 1, std::string(40, 'b'));
  push(box, 1, std::string(40, 'c'));
  push(box, 2, "x");
  EXPECT_EQ(decode(box.take(60)), (Frames{{1, std::string(40, 'a')}, {2, "x"}}));
  // What stayed comes next, in order; a frame larger than the whole size goes alone.
  push(box, 1, std::string(100, 'd'));
  EXPECT_EQ(decode(box.take(60)), (Frames{{1, std::string(40, 'b')}}));
  EXPECT_EQ(decode(box.take(60)), (Frames{{1, std::string(40, 'c')}}));
  EXPECT_EQ(decode(box.take(60)), (Frames{{1, std::string(100, 'd')}}));
  EXPECT_TRUE(box.empty());
  EXPECT_EQ(box.take(60), "");
}

// An event (id 0) keeps its place: it never goes ahead of data sent before it, and nothing
// sent after it goes ahead of it (a pane's exit is seen after its last output).
TEST(Outbox, EventsKeepTheirPlaceAmongTheData) {
  Outbox box;
  push(box, 1, std::string(50, 'a'));
  push(box, 1, std::string(50, 'b'));
  push(box, 0, "exit\n{}");
  push(box, 2, "late");
  EXPECT_EQ(decode(box.take(60)), (Frames{{1, std::string(50, 'a')}}));
  EXPECT_EQ(decode(box.take(200)),
            (Frames{{1, std::string(50, 'b')}, {0, "exit\n{}"}, {2, "late"}}));
  EXPECT_TRUE(box.empty());
}

}  // namespace
}  // namespace zindo::shell
