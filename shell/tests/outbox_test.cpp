// How a window's queued channel data and events are taken by its page's fetches.
#include "shell/outbox.hpp"

#include <gtest/gtest.h>

#include <map>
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

// Floods whose frames are larger than an even share still fill an answer: what a share
// leaves goes round again, so a fetch carries about its whole size, each channel's frames
// in order and an event after everything sent before it.
TEST(Outbox, AnAnswerIsFilledFromTheFloods) {
  Outbox box;
  for (char c : std::string("abcd"))
    for (std::uint32_t id : {1u, 2u, 3u}) push(box, id, std::string(10, c));
  push(box, 4, "x");
  push(box, 0, "tick\n1");
  push(box, 1, std::string(10, 'e'));
  std::map<std::uint32_t, std::string> seen;
  std::vector<std::size_t> sizes;
  bool event_after_data = false;
  while (!box.empty()) {
    std::size_t size = 0;
    for (auto& [id, bytes] : decode(box.take(100))) {
      if (id == 0)
        event_after_data = seen[1] == "aaaaaaaaaabbbbbbbbbbccccccccccdddddddddd" &&
                           seen[2].size() == 40 && seen[3].size() == 40;
      else
        seen[id] += bytes;
      size += bytes.size();
    }
    sizes.push_back(size);
  }
  // 12 frames of 10 and the quiet byte: 91 in the first answer (a share of 25 each, then
  // what is left round again), the rest and the event in the second.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{91, 46}));
  EXPECT_EQ(seen[1], std::string(10, 'a') + std::string(10, 'b') + std::string(10, 'c') +
                         std::string(10, 'd') + std::string(10, 'e'));
  EXPECT_EQ(seen[3], std::string(10, 'a') + std::string(10, 'b') + std::string(10, 'c') +
                         std::string(10, 'd'));
  EXPECT_EQ(seen[4], "x");
  EXPECT_TRUE(event_after_data);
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
