// The capture-thread bodies of the two input sources. Each tries to start capturing, sends
// exactly one message on the ready channel (the format, or the reason it could not start),
// appends what it hears to the shared buffer up to its ceiling while emitting input levels,
// and ends once the stop channel delivers or its sender is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "desktop/audio/buffer.hpp"
#include "desktop/state.hpp"

namespace zindo::desktop::voice {

// The microphone: the stored input device when one matches by name, else the default source,
// at its own rate and channel count; at most 300 s of audio is kept.
void run_capture_thread(App app, SharedBuffer buffer, std::shared_ptr<StopChannel> stop,
                        ReadySender ready);

// Appends one microphone block under the 300-second ceiling; true when the block did not fit
// whole (the one warning is logged by the caller's first such block).
bool append_under_ceiling(SampleBuffer& buffer, std::span<const float> block, std::size_t ceiling);
inline std::size_t microphone_ceiling(std::uint32_t rate, std::uint16_t channels) {
  return std::size_t{300} * rate * std::max<std::uint16_t>(channels, 1);
}

// Desktop audio: the monitor of the default output, 48 kHz mono; ends by itself after
// `limit` (300 s) of capture. A failure met while capturing is left in `failure`.
inline constexpr std::size_t kDesktopSampleLimit = 14'400'000;
void run_capture(App app, SharedBuffer buffer, std::shared_ptr<StopChannel> stop, ReadySender ready,
                 std::shared_ptr<CaptureFailure> failure,
                 std::chrono::steady_clock::duration limit = std::chrono::seconds(300));

// The desktop capture's block callback: non-finite samples become 0, nothing past the limit.
void append_desktop_block(SampleBuffer& buffer, std::span<const float> block);

}  // namespace zindo::desktop::voice
