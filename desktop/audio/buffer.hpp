// What a recording's capture and its transcription share: the sample buffer, the progress of
// the live transcription (`StreamState`), the level meter's throttle, and the two channels
// between the recording and its capture thread. Lock order: `StreamState` before the buffer;
// the level clock is never held together with the buffer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace zindo::desktop {
struct App;
}

namespace zindo::desktop::voice {

// Interleaved 32-bit float frames at the rate and channel count the capture reported.
struct SampleBuffer {
  std::mutex mutex;
  std::vector<float> samples;
};
using SharedBuffer = std::shared_ptr<SampleBuffer>;

struct StreamState {
  std::string committed;                // text of the segments committed so far
  std::uint64_t committed_samples = 0;  // samples from the recording's start it covers
  std::uint64_t drained_samples = 0;    // samples removed from the buffer's front
};
struct SharedStreamState {
  std::mutex mutex;
  StreamState value;
};

// Where the audio not yet covered by committed text begins in a buffer of `len` samples.
std::size_t uncommitted_start(const StreamState& s, std::size_t len);

// Throttles the level events of one capture.
struct LevelClock {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  Clock::time_point last = Clock::now();
};

// min(rms × 8, 1) over the block's samples (0 for an empty block).
double level_of(std::span<const float> block);
// Emits "voice://level" with the block's level when more than 32 whole milliseconds have
// passed since the clock's last event (at `now`); true when it emitted.
bool maybe_emit_level(App& app, std::span<const float> block, LevelClock& clock,
                      LevelClock::Clock::time_point now = LevelClock::Clock::now());

inline constexpr std::string_view kLevelEvent = "voice://level";
inline constexpr std::string_view kPartialEvent = "voice://partial";
inline constexpr std::string_view kNoAudioEvent = "voice://no-audio";
inline constexpr std::string_view kDownloadEvent = "voice://download-progress";

// The stop channel: messages carry nothing; dropping the sender counts as a stop.
class StopChannel {
 public:
  void send();
  // Blocks until a stop arrives, the sender is dropped, or `limit` passes; true for a stop
  // or a drop.
  bool wait(std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

 private:
  friend class StopSender;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopChannel> ch) : ch_(std::move(ch)) {}
  StopSender(StopSender&&) = default;
  StopSender& operator=(StopSender&&) = default;
  ~StopSender() {
    if (ch_) ch_->send();
  }
  void send() {
    if (ch_) ch_->send();
  }

 private:
  std::shared_ptr<StopChannel> ch_;
};

// The one message a capture thread sends once it has started (or failed to).
struct CaptureFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};
using ReadySender = std::promise<core::Result<CaptureFormat>>;

// The failure a desktop capture reports when it ends badly; read at stop.
struct CaptureFailure {
  std::mutex mutex;
  std::optional<std::string> text;
};

}  // namespace zindo::desktop::voice
