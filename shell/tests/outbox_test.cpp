// How a window's queued channel data and events are taken by its page's asks.
#include "shell/outbox.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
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
Frames decode(const Outbox::Answer& answer) {
  return decode(answer.body);
}

// A channel with little waiting goes in the next ask beside a flood, while each channel's
// chunks keep their order and nothing is lost over the asks that follow.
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
  EXPECT_EQ(box.take(60).body, "");
}

// Floods whose frames are larger than an even share still fill an answer: what a share
// leaves goes round again, so an ask carries about its whole size, each channel's frames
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

// The quiet lane answers a quiet channel while the flood's answer is still on its way, but
// never ahead of an answer that carried the same channel or an event the page has not had,
// never past an event still waiting, and never a channel with much waiting.
TEST(Outbox, TheQuietLaneGoesAheadOnlyOfWhatItDoesNotDependOn) {
  Outbox box;
  push(box, 1, std::string(100, 'a'));
  push(box, 1, std::string(100, 'b'));
  Outbox::Answer flood = box.take(100);
  EXPECT_EQ(flood.number, 1u);
  push(box, 2, "x");
  Outbox::Answer echo = box.take_quiet(1000);
  EXPECT_EQ(decode(echo), (Frames{{2, "x"}}));
  EXPECT_EQ(echo.number, 2u);
  // The flood's next frame waits for the main lane: the page has not had answer 1.
  EXPECT_EQ(box.take_quiet(1000).body, "");
  box.seen(1, 2);
  // Now it has, but the flood has more than a quiet channel's share waiting.
  push(box, 1, std::string(Outbox::kQuiet, 'c'));
  EXPECT_EQ(box.take_quiet(1000).body, "");

  // The echo goes in a main answer: its next frame waits until the page has had that one.
  push(box, 2, "y");
  Outbox::Answer main = box.take(1u << 20);
  EXPECT_EQ(decode(main),
            (Frames{{1, std::string(100, 'b')}, {1, std::string(Outbox::kQuiet, 'c')}, {2, "y"}}));
  push(box, 2, "z");
  EXPECT_EQ(box.take_quiet(1000).body, "");
  box.seen(main.number, 2);
  Outbox::Answer z = box.take_quiet(1000);
  EXPECT_EQ(decode(z), (Frames{{2, "z"}}));

  // An event still waiting bars what follows it; one on its way holds the lane.
  push(box, 2, "1");
  push(box, 0, "status\n{}");
  push(box, 2, "2");
  EXPECT_EQ(box.take_quiet(1000).body, "") << "the page has not had the last quiet answer";
  box.seen(0, z.number);
  EXPECT_EQ(decode(box.take_quiet(1000)), (Frames{{2, "1"}}));
  box.seen(0, z.number + 1);
  Outbox::Answer event = box.take(1000);
  EXPECT_EQ(decode(event), (Frames{{0, "status\n{}"}, {2, "2"}}));
  push(box, 3, "w");
  EXPECT_EQ(box.take_quiet(1000).body, "");
  box.seen(event.number, 5);
  EXPECT_EQ(decode(box.take_quiet(1000)), (Frames{{3, "w"}}));
  EXPECT_TRUE(box.empty());
}

// A page that hands quiet answers on as they arrive and main answers in their order, the
// answers arriving in any order: every frame arrives once, each channel's in order, and no
// event passes data sent before it or is passed by data sent after it.
TEST(Outbox, NothingIsLostDoubledOrReorderedAcrossTheLanes) {
  int overtaken = 0;  // main answers a quiet one went ahead of
  for (unsigned seed = 1; seed <= 50; ++seed) {
    Outbox box;
    unsigned state = seed;
    auto rnd = [&](unsigned n) {
      state = state * 1103515245u + 12345u;
      return (state >> 16) % n;
    };
    int pushed = 0;
    // Each frame carries the number it was pushed as; the page records what it was handed.
    std::vector<std::pair<std::uint32_t, int>> handed;
    std::map<std::uint64_t, Outbox::Answer> flying;
    std::optional<std::uint64_t> quiet_flying;
    std::map<std::uint64_t, bool> early;  // true: handed on already (a quiet one)
    std::uint64_t next = 1, had_quiet = 0;
    auto hand = [&](const Outbox::Answer& a) {
      for (auto& [id, bytes] : decode(a)) {
        auto cut = bytes.find('#');
        handed.emplace_back(id, std::stoi(bytes.substr(cut + 1)));
      }
    };
    std::map<std::uint64_t, Outbox::Answer> held;
    auto arrive = [&](std::uint64_t number) {
      Outbox::Answer a = flying[number];
      flying.erase(number);
      if (quiet_flying == number) {
        overtaken += static_cast<int>(number - next);
        hand(a);
        quiet_flying.reset();
        had_quiet = number;
        early[number] = true;
      } else {
        held[number] = a;
        early[number] = false;
      }
      for (auto e = early.find(next); e != early.end(); e = early.find(++next)) {
        if (!e->second) hand(held[next]);
        early.erase(e);
      }
      box.seen(next - 1, had_quiet);
    };
    for (int step = 0; step < 400; ++step) {
      switch (rnd(6)) {
        case 0:
        case 1: {
          std::uint32_t id = rnd(4);  // 0 an event, 1 and 2 floods, 3 quiet
          std::size_t pad = id == 1 || id == 2 ? 20 + rnd(60) : 0;
          push(box, id, std::string(pad, '.') + "#" + std::to_string(pushed++));
          break;
        }
        case 2:
          if (flying.size() < 2)
            if (auto a = box.take(100); a.number) flying[a.number] = a;
          break;
        case 3:
          if (!quiet_flying)
            if (auto a = box.take_quiet(100); a.number) {
              quiet_flying = a.number;
              flying[a.number] = a;
            }
          break;
        default:
          if (!flying.empty()) arrive(std::next(flying.begin(), rnd(flying.size()))->first);
      }
    }
    // What is on its way arrives, and what is left goes on the main lane.
    while (!flying.empty()) arrive(flying.begin()->first);
    while (!box.empty()) hand(box.take(100));

    ASSERT_EQ(handed.size(), static_cast<std::size_t>(pushed)) << "seed " << seed;
    std::map<std::uint32_t, int> last;
    std::set<int> seen_numbers;
    for (std::size_t i = 0; i < handed.size(); ++i) {
      auto [id, n] = handed[i];
      EXPECT_TRUE(seen_numbers.insert(n).second) << "seed " << seed;
      EXPECT_GT(n, last.contains(id) ? last[id] : -1) << "seed " << seed;
      last[id] = n;
      if (id != 0) continue;
      for (std::size_t j = 0; j < handed.size(); ++j)
        EXPECT_EQ(j < i, handed[j].second < n) << "seed " << seed << ": event " << n;
    }
  }
  EXPECT_GT(overtaken, 50);
}

}  // namespace
}  // namespace zindo::shell
