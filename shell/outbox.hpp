// What waits to be asked for by one window's page: channel chunks and events (under id 0), in
// the order they were sent. An ask takes them as frames of [id, length (both u32,
// little-endian), bytes], sharing its size among the channels that have something waiting,
// so that a channel with little to say (an echoed keystroke) is not queued behind another's
// flood. Each channel's own chunks keep their order, and no event is taken before anything
// sent ahead of it, nor anything sent after it before it.
//
// Answers are numbered in the order they were filled, and the page hands them on in that
// order. Beside the answers of the main lane, which carry floods in large pieces, the page
// keeps one ask of a quiet lane, answered only with the frames of quiet channels (little
// waiting) as soon as they come, so that an echo does not ride behind a flood's answer on
// its way to the page. The page hands a quiet answer on as soon as it arrives, ahead of main
// answers numbered before it that it has not had yet; so a channel's frames go in the quiet
// lane only once the page has had every answer that carried the channel before, and every
// answer that carried an event.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <string>

namespace zindo::shell {

class Outbox {
 public:
  static constexpr std::uint32_t kEvent = 0;
  // A channel with at most this much waiting is quiet.
  static constexpr std::size_t kQuiet = 4096;

  // Frames for the page, and the answer's number (0 when it carries none).
  struct Answer {
    std::string body;
    std::uint64_t number = 0;
  };

  // Queues one frame; true when the page's asks should be looked at: the outbox was
  // empty before, or a quiet ask waits and this frame may be for it.
  bool push(std::uint32_t id, std::span<const std::uint8_t> data) {
    bool wake = frames_.empty();
    if (quiet_waiting_ && !quiet_woken_ && id != kEvent && data.size() <= kQuiet)
      wake = quiet_woken_ = true;
    frames_.push_back({id, std::string(reinterpret_cast<const char*>(data.data()), data.size())});
    return wake;
  }
  bool empty() const { return frames_.empty(); }

  // Whether a quiet ask waits for frames.
  void quiet_waiting(bool waiting) {
    quiet_waiting_ = waiting;
    quiet_woken_ = false;
  }

  // The page has had every answer up to `in_order`, and every quiet answer up to `quiet`.
  void seen(std::uint64_t in_order, std::uint64_t quiet) {
    seen_ = std::max(seen_, std::min(in_order, number_));
    seen_quiet_ = std::max(seen_quiet_, std::min(quiet, number_));
    // A carrier the page has had stays had, as one never recorded is: only answers still on
    // their way are kept, so channels long closed do not pile up.
    std::erase_if(last_, [this](const auto& entry) { return had(entry.second); });
  }

  // The main lane: frames of about `max` bytes at most (a larger frame goes alone), encoded.
  // Each channel waiting gets an even share first; room its share leaves (a quiet
  // channel's, or the rest of a frame that did not fit) goes round again, so that an answer
  // is as full as what waits allows.
  Answer take(std::size_t max) {
    std::string out;
    std::size_t size = 0;
    std::map<std::uint32_t, std::size_t> taken;
    std::set<std::uint32_t> carried;
    while (!frames_.empty() && size < max) {
      std::map<std::uint32_t, std::size_t> waiting;
      for (const auto& f : frames_)
        if (f.id != kEvent) waiting[f.id] += f.bytes.size();
      const std::size_t room = max - size;
      const std::size_t share =
          waiting.empty() ? room : std::max<std::size_t>(1, room / waiting.size());
      if (!take_round(out, size, max, share, taken)) break;
      for (auto& [id, t] : taken) {
        if (t > 0) carried.insert(id);
        t = 0;
      }
    }
    return numbered(std::move(out), carried, false);
  }

  // The quiet lane: the frames, in order and up to `max` bytes, of the channels that have
  // at most kQuiet waiting and nothing in an answer the page may not have had yet, none past
  // an event still waiting, and only while the page has had every answer that carried an
  // event. Nothing taken: an empty answer.
  Answer take_quiet(std::size_t max) {
    std::set<std::uint32_t> carried;
    if (!had(kEvent)) return {};
    std::map<std::uint32_t, std::size_t> waiting;
    for (const auto& f : frames_) {
      if (f.id == kEvent) break;
      waiting[f.id] += f.bytes.size();
    }
    std::map<std::uint32_t, bool> quiet;
    bool any = false;
    for (const auto& [id, n] : waiting) any |= (quiet[id] = n <= kQuiet && had(id));
    if (!any) return {};
    std::string out;
    std::size_t size = 0;
    std::deque<Frame> rest;
    auto f = frames_.begin();
    for (; f != frames_.end() && f->id != kEvent; ++f) {
      if (quiet[f->id] && size + f->bytes.size() <= max) {
        put(out, *f);
        size += f->bytes.size();
        carried.insert(f->id);
      } else {
        // A channel keeps its order: once one of its frames stays, the rest stay too.
        quiet[f->id] = false;
        rest.push_back(std::move(*f));
      }
    }
    for (; f != frames_.end(); ++f) rest.push_back(std::move(*f));
    frames_.swap(rest);
    return numbered(std::move(out), carried, true);
  }

 private:
  struct Carrier {
    std::uint64_t number = 0;
    bool quiet = false;
  };
  // Whether the page has had every answer that carried `id`.
  bool had(std::uint32_t id) const {
    auto it = last_.find(id);
    return it == last_.end() || had(it->second);
  }
  bool had(const Carrier& c) const {
    return c.number <= seen_ || (c.quiet && c.number <= seen_quiet_);
  }
  Answer numbered(std::string body, const std::set<std::uint32_t>& carried, bool quiet) {
    if (body.empty()) return {};
    ++number_;
    for (std::uint32_t id : carried) last_[id] = {number_, quiet};
    return {std::move(body), number_};
  }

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
        put(out, f);
        size += f.bytes.size();
        if (f.id == kEvent) taken[kEvent] = 1;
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
  static void put(std::string& out, const Frame& f) {
    put_u32(out, f.id);
    put_u32(out, static_cast<std::uint32_t>(f.bytes.size()));
    out += f.bytes;
  }
  std::deque<Frame> frames_;
  std::uint64_t number_ = 0;      // the last answer's number
  std::uint64_t seen_ = 0;        // the page has had every answer up to this one
  std::uint64_t seen_quiet_ = 0;  // and every quiet answer up to this one
  // The last answer that carried each channel's frames (an event's under kEvent).
  std::map<std::uint32_t, Carrier> last_;
  bool quiet_waiting_ = false;
  bool quiet_woken_ = false;
};

}  // namespace zindo::shell
