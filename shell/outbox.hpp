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

  // Takes frames of about `max` bytes at most (a larger frame goes alone), encoded.
  std::string take(std::size_t max) {
    std::map<std::uint32_t, std::size_t> waiting;
    for (const auto& f : frames_)
      if (f.id != kEvent) waiting[f.id] += f.bytes.size();
    const std::size_t share =
        waiting.empty() ? max : std::max<std::size_t>(1, max / waiting.size());
    std::map<std::uint32_t, std::size_t> taken;
    std::map<std::uint32_t, bool> held;
    bool skipped = false;
    std::size_t size = 0;
    std::string out;
    std::deque<Frame> rest;
    bool barred = false;  // an event stayed: nothing after it may go before it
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
        // A channel's first frame always fits, so every channel moves on.
        take_it =
            (t == 0 || t + f.bytes.size() <= share) && (size == 0 || size + f.bytes.size() <= max);
        if (take_it) t += f.bytes.size();
      }
      if (take_it) {
        put_u32(out, f.id);
        put_u32(out, static_cast<std::uint32_t>(f.bytes.size()));
        out += f.bytes;
        size += f.bytes.size();
      } else {
        if (f.id != kEvent) held[f.id] = true;
        if (f.id == kEvent) barred = true;
        skipped = true;
        rest.push_back(std::move(f));
      }
    }
    frames_.swap(rest);
    return out;
  }

 private:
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
