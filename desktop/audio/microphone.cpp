/*
 * Records a microphone into a shared sample buffer until told to stop. The capture thread picks a
 * source, opens a recorder on it, reports the format or the reason for a failure through `ready`,
 * then sleeps on the stop channel. Meanwhile the recorder's own thread appends blocks and emits
 * the level, so the buffer is touched under its mutex.
 */
#include <algorithm>
#include <optional>

#include "core/log.hpp"
#include "desktop/audio/capture.hpp"
#include "desktop/audio/pulse.hpp"
#include "desktop/audio/voice.hpp"

namespace zindo::desktop::voice {

// Answers true just for a block that had to be cut: with a ceiling of 1000 and 900 samples held, a
// block of 200 adds 100 and answers true. The next block adds nothing and answers false, so a full
// buffer does not log a warning per block.
bool append_under_ceiling(SampleBuffer& buffer, std::span<const float> block, std::size_t ceiling) {
  std::lock_guard lock(buffer.mutex);
  std::size_t len = buffer.samples.size();
  if (len >= ceiling) return false;
  std::size_t room = ceiling - len;
  std::size_t n = std::min(block.size(), room);
  buffer.samples.insert(buffer.samples.end(), block.begin(),
                        block.begin() + static_cast<std::ptrdiff_t>(n));
  return room < block.size();
}

void run_capture_thread(App app, SharedBuffer buffer, std::shared_ptr<StopChannel> stop,
                        ReadySender ready) {
  auto sources = audio::list_sources();
  std::optional<audio::SourceInfo> chosen;
  if (auto name = get_input_device()) {
    if (sources)
      for (const auto& s : *sources)
        if (!s.is_monitor && s.description == *name) {
          chosen = s;
          break;
        }
    if (!chosen)
      core::log::warn(kLogTarget, "voice: selected input device '" + *name +
                                      "' not found, falling back to system default");
  }
  if (!chosen) {
    auto defaults = audio::server_defaults();
    if (!defaults) {
      ready.set_value(core::fail(defaults.error().message));
      return;
    }
    if (sources)
      for (const auto& s : *sources)
        if (s.name == defaults->default_source) chosen = s;
    if (!chosen) {
      ready.set_value(core::fail("no microphone input device found"));
      return;
    }
  }
  const std::uint32_t rate = chosen->rate;
  const std::uint16_t channels = std::max<std::uint16_t>(chosen->channels, 1);
  auto clock = std::make_shared<LevelClock>();
  {
    std::lock_guard lock(buffer->mutex);
    // Room for 30 s up front, 2,880,000 floats at 48 kHz stereo, spares the audio callback early
    // reallocations.
    buffer->samples.reserve(buffer->samples.size() + std::size_t{30} * rate * channels);
  }
  const std::size_t ceiling = microphone_ceiling(rate, channels);
  auto rec = audio::Recorder::open(
      chosen->name, rate, channels,
      [app, buffer, clock, ceiling](std::span<const float> block) mutable {
        if (append_under_ceiling(*buffer, block, ceiling))
          core::log::warn(kLogTarget,
                          "voice: recording hit the 300s ceiling \u2014 further audio is "
                          "discarded until you stop");
        maybe_emit_level(app, block, *clock);
      },
      [](const std::string& why) {
        core::log::error(kLogTarget, "voice: audio input stream error: " + why);
      });
  if (!rec) {
    ready.set_value(core::fail(rec.error().message));
    return;
  }
  // The starter blocks on this promise, so each path through the function sets it once.
  ready.set_value(CaptureFormat{rate, channels});
  stop->wait();
  (*rec)->stop();
}

}  // namespace zindo::desktop::voice
