// Recorded terminal output of real agent CLIs (scripts/record-agent-status: a prompt with a
// slow reply, a permission dialog held open for 8 s where the agent has one, then exit, on a
// 120x40 terminal) replayed through the status tracker as the pane output loop feeds it:
// every batch at its recorded time, a timer tick every 500 ms, the exit code at the end.
// Each status of the recorded timeline must be shown within 0.5 s of the moment the screen
// showed it and for at least 95 % of its time, however the bytes are cut into batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/status_tracker.hpp"

namespace zindo::core::status {
namespace {

namespace fs = std::filesystem;
using Ms = std::chrono::milliseconds;
using S = AgentStatus;

const fs::path kData = fs::path(__FILE__).parent_path() / "data" / "status";

struct Read {
  std::int64_t ms;
  std::string bytes;
};

struct Recording {
  std::vector<Read> reads;
  std::vector<std::pair<std::int64_t, S>> truth;  // when the screen began to show each status
  std::int64_t exit_ms = 0;
  std::int32_t exit_code = 0;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

Recording load(const std::string& agent) {
  Recording r;
  const std::string rec = slurp(kData / (agent + ".rec"));
  for (size_t at = 0; at + 8 <= rec.size();) {
    std::uint32_t ms = 0, len = 0;
    std::memcpy(&ms, rec.data() + at, 4);
    std::memcpy(&len, rec.data() + at + 4, 4);
    r.reads.push_back({ms, rec.substr(at + 8, len)});
    at += 8 + len;
  }
  std::istringstream truth(slurp(kData / (agent + ".truth")));
  std::int64_t ms;
  std::string what;
  while (truth >> ms >> what) {
    if (what == "exit") {
      truth >> r.exit_code;
      r.exit_ms = ms;
    } else if (what != "done" && what != "failed") {  // the exit line stands for those
      r.truth.emplace_back(ms, types::agent_status_from_str(what));
    }
  }
  return r;
}

// How the output loop may receive the bytes.
std::vector<Read> as_read(const Recording& r) {
  return r.reads;
}

// Output under load: the reads of up to 20 ms joined and cut into batches of 4096 bytes,
// each handed on when its last byte has arrived.
std::vector<Read> merged_4096(const Recording& r) {
  std::vector<Read> out;
  std::string pending;
  std::int64_t first = 0;
  std::int64_t last = 0;
  for (const Read& read : r.reads) {
    if (!pending.empty() && read.ms - first > 20) {
      out.push_back({last, pending});
      pending.clear();
    }
    if (pending.empty()) first = read.ms;
    last = read.ms;
    pending += read.bytes;
    while (pending.size() >= 4096) {
      out.push_back({read.ms, pending.substr(0, 4096)});
      pending.erase(0, 4096);
      first = read.ms;
    }
  }
  if (!pending.empty()) out.push_back({last, pending});
  return out;
}

// Each read cut after every ESC and inside every multi-byte character.
std::vector<Read> cut_inside(const Recording& r) {
  std::vector<Read> out;
  for (const Read& read : r.reads) {
    const std::string& b = read.bytes;
    size_t start = 0;
    for (size_t i = 1; i < b.size(); ++i) {
      const bool after_esc = b[i - 1] == '\x1b';
      const bool inside_char = (static_cast<unsigned char>(b[i]) & 0xC0) == 0x80;
      if (after_esc || inside_char) {
        out.push_back({read.ms, b.substr(start, i - start)});
        start = i;
      }
    }
    out.push_back({read.ms, b.substr(start)});
  }
  return out;
}

// The pane's status over time: (from ms, status), as the loop would set it.
std::vector<std::pair<std::int64_t, S>> replay(const Recording& r, const std::vector<Read>& batches,
                                               const std::string& kind) {
  Tracker tracker(kind, 40, 120);
  const auto t0 = Tracker::Clock::time_point{};
  S status = S::Idle;
  std::vector<std::pair<std::int64_t, S>> shown{{0, S::Idle}};
  auto set = [&](std::int64_t ms, S s) {
    status = s;
    if (shown.back().second != s) shown.emplace_back(ms, s);
  };
  std::int64_t next_tick = 0;
  auto ticks_until = [&](std::int64_t ms) {
    for (; next_tick <= ms; next_tick += 500)
      if (auto idle = tracker.tick(t0 + Ms(next_tick), status)) set(next_tick, *idle);
  };
  // A verdict waiting to settle is asked for at its due time, as the loop wakes for it.
  auto settle_until = [&](std::int64_t ms) {
    for (auto due = tracker.settle_due(); due && *due <= t0 + Ms(ms); due = tracker.settle_due()) {
      const std::int64_t at = std::chrono::duration_cast<Ms>(*due - t0).count();
      ticks_until(at);
      if (auto s = tracker.settle(*due)) set(at, *s);
    }
  };
  for (const Read& b : batches) {
    settle_until(b.ms);
    ticks_until(b.ms);
    for (S s : tracker.feed(b.bytes, t0 + Ms(b.ms))) set(b.ms, s);
  }
  settle_until(r.exit_ms);
  ticks_until(r.exit_ms);
  set(r.exit_ms, tracker.exit_status(r.exit_code));
  return shown;
}

S status_at(const std::vector<std::pair<std::int64_t, S>>& shown, std::int64_t ms) {
  S s = S::Idle;
  for (const auto& [from, v] : shown) {
    if (from > ms) break;
    s = v;
  }
  return s;
}

std::string name(S s) {
  return std::string(types::agent_status_text(s));
}

void check(const std::string& agent, const std::string& kind, const std::string& cut,
           const Recording& r, const std::vector<Read>& batches) {
  const auto shown = replay(r, batches, kind);
  for (size_t i = 0; i < r.truth.size(); ++i) {
    const auto [from, want] = r.truth[i];
    const std::int64_t to = i + 1 < r.truth.size() ? r.truth[i + 1].first : r.exit_ms;
    std::int64_t right = 0;
    std::optional<std::int64_t> first_right;
    for (std::int64_t ms = from; ms < to; ++ms) {
      if (status_at(shown, ms) != want) continue;
      ++right;
      if (!first_right) first_right = ms;
    }
    const std::string where = agent + " (" + cut + "): " + name(want) + " from " +
                              std::to_string(from) + " to " + std::to_string(to) + " ms";
    if (to == from) {
      EXPECT_EQ(status_at(shown, from), want) << where;
      continue;
    }
    if (getenv("STATUS_REPLAY_DUMP"))
      for (const auto& [ms, st] : shown)
        if (ms >= from - 1000 && ms <= to + 1000)
          std::cerr << "  " << ms << " " << name(st) << "\n";
    ASSERT_TRUE(first_right) << where << ": never shown";
    EXPECT_LE(*first_right - from, 500) << where;
    EXPECT_GE(static_cast<double>(right) / static_cast<double>(to - from), 0.95)
        << where << ": shown for " << right << " ms";
  }
  EXPECT_EQ(shown.back(), std::make_pair(r.exit_ms, S::Done)) << agent;
}

TEST(StatusReplay, RecordedAgentsThroughEveryKindOfCut) {
  const std::vector<std::pair<std::string, std::string>> agents = {
      {"claude", "claude"}, {"codex", "codex"}, {"opencode", "opencode"}, {"pi", "pi"}};
  for (const auto& [agent, kind] : agents) {
    const Recording r = load(agent);
    ASSERT_FALSE(r.reads.empty()) << agent;
    ASSERT_GE(r.truth.size(), 3u) << agent;
    check(agent, kind, "as read", r, as_read(r));
    check(agent, kind, "merged to 4096", r, merged_4096(r));
    check(agent, kind, "cut inside characters and sequences", r, cut_inside(r));
  }
}

}  // namespace
}  // namespace zindo::core::status
