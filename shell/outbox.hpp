// What waits to be fetched by one window's page: channel chunks and events (under id 0), in
// the order they were sent. A fetch takes them as frames of [id, length (both u32,
// little-endian), bytes], sharing its size among the channels that have something waiting,
// so that a channel with little to say (an echoed keystroke) is not queued behind another's
// flood. Each channel's own chunks keep their order, and no event is taken before anything
// sent ahead of it, nor anything sent after it before it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>

namespace zindo::shell {

class Outbox {
 public:
  static constexpr std::uint32_t kEvent = 0;

  // Queues one frame; true when the outbox was empty before.
  bool push(std::uint32_t id, std::span<const std::uint8_t> data) {
    bool first = frames_.empty();
    frames_.push_back({id, std::string(reinterpret_cast<const char*>(data.data()), data.size())});
    return first;
  }
  bool empty() const { return frames_.empty(); }

  // Takes frames of about `max` bytes at most (a larger frame goes alone), encoded. Each
  // channel waiting gets an even share first; room its share leaves (a quiet channel's, or
  // the rest of a frame that did not fit) goes round again, so that an answer is as full as
  // what waits allows.
  std::string take(std::size_t max) {
    std::string out;
    std::size_t size = 0;
    std::map<std::uint32_t, std::size_t> taken;
    while (!frames_.empty() && size < max) {
      std::map<std::uint32_t, std::size_t> waiting;
      for (const auto& f : frames_)
        if (f.id != kEvent) waiting[f.id] += f.bytes.size();
      const std::size_t room = max - size;
      const std::size_t share =
          waiting.empty() ? room : std::max<std::size_t>(1, room / waiting.size());
      if (!take_round(out, size, max, share, taken)) break;
      for (auto& [id, t] : taken) t = 0;
    }
    return out;
  }

 private:
  // One round over what waits, in order: a channel takes frames up to `share` (its first
  // always fits, so every channel moves on) until one of them stays; an event goes only when
  // nothing before it stays, and nothing after an event that stays goes.
  // True when it took anything.
  bool take_round(std::string& out, std::size_t& size, std::size_t max, std::size_t share,
                  std::map<std::uint32_t, std::size_t>& taken) {
    bool any = false;
    std::map<std::uint32_t, bool> held;
    bool skipped = false;
    bool barred = false;
    std::deque<Frame> rest;
    for (auto& f : frames_) {
      if (barred) {
        rest.push_back(std::move(f));
        continue;
      }
      bool take_it = false;
      if (f.id == kEvent) {
        take_it = !skipped && (size == 0 || size + f.bytes.size() <= max);
      } else if (!held[f.id]) {
        std::size_t& t = taken[f.id];
        take_it =
            (t == 0 || t + f.bytes.size() <= share) && (size == 0 || size + f.bytes.size() <= max);
        if (take_it) t += f.bytes.size();
      }
      if (take_it) {
        put_u32(out, f.id);
        put_u32(out, static_cast<std::uint32_t>(f.bytes.size()));
        out += f.bytes;
        size += f.bytes.size();
        any = true;
      } else {
        if (f.id == kEvent)
          barred = true;
        else
          held[f.id] = true;
        skipped = true;
        rest.push_back(std::move(f));
      }
    }
    frames_.swap(rest);
    return any;
  }

  struct Frame {
    std::uint32_t id;
    std::string bytes;
  };
  static void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  std::deque<Frame> frames_;
};

}  // namespace zindo::shell
