/*
 * Computes where untranscribed audio begins, turns blocks into throttled level events and carries
 * a latched stop to the capture thread. Stream progress is read without a lock here, so the caller
 * must keep it stable.
 */
#include "desktop/audio/buffer.hpp"

#include <algorithm>
#include <cmath>

#include "desktop/events.hpp"

namespace zindo::desktop::voice {

std::size_t uncommitted_start(const StreamState& s, std::size_t len) {
  // Both counts run from the recording's start: 48000 committed and 16000 drained give 32000, cut
  // to 20000 if `len` is 20000.
  std::uint64_t start =
      s.committed_samples > s.drained_samples ? s.committed_samples - s.drained_samples : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(start, len));
}

double level_of(std::span<const float> block) {
  double sum = 0;
  for (float v : block) sum += static_cast<double>(v) * static_cast<double>(v);
  double rms = std::sqrt(sum / static_cast<double>(std::max<std::size_t>(block.size(), 1)));
  return std::min(rms * 8.0, 1.0);
}

bool maybe_emit_level(App& app, std::span<const float> block, LevelClock& clock,
                      LevelClock::Clock::time_point now) {
  std::lock_guard lock(clock.mutex);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - clock.last).count();
  if (ms <= 32) return false;
  clock.last = now;
  emit_event(app, kLevelEvent, level_of(block));
  return true;
}

void StopChannel::send() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

bool StopChannel::wait(std::optional<std::chrono::steady_clock::duration> limit) {
  std::unique_lock lock(mu_);
  if (!limit) {
    // The flag is tested before sleeping, so a stop sent earlier is not lost.
    cv_.wait(lock, [&] { return stopped_; });
    return true;
  }
  return cv_.wait_for(lock, *limit, [&] { return stopped_; });
}

}  // namespace zindo::desktop::voice
