/*
 * Runs one desktop recording on the calling thread: it starts the capture, reports the format,
 * sleeps until a stop or the limit, then stops and keeps any failure text. Meanwhile `samples`
 * appends each block to the shared buffer and then offers it to the level meter.
 */
#include <array>
#include <cmath>
#include <string>

#include "core/utf8.hpp"
#include "core/util.hpp"
#include "desktop/audio/capture.hpp"
#include "desktop/audio/desktop_audio_capture.hpp"

namespace zindo::desktop::voice {

namespace {

struct Sink {
  App app;
  SharedBuffer buffer;
  LevelClock clock;
};

void samples(void* context, const float* data, std::size_t count) {
  auto* sink = static_cast<Sink*>(context);
  std::span<const float> block(data, count);
  append_desktop_block(*sink->buffer, block);
  maybe_emit_level(sink->app, block, sink->clock);
}

// The buffer's text up to its first NUL, invalid UTF-8 replaced.
std::string buffer_text(const std::array<char, 2048>& buf) {
  return core::utf8_lossy(std::string_view(buf.data(), std::char_traits<char>::length(buf.data())));
}

}  // namespace

void append_desktop_block(SampleBuffer& buffer, std::span<const float> block) {
  std::lock_guard lock(buffer.mutex);
  std::size_t len = buffer.samples.size();
  if (len >= kDesktopSampleLimit) return;
  // With 14,399,900 samples held, a block of 480 adds just its first 100.
  std::size_t n = std::min(kDesktopSampleLimit - len, block.size());
  for (std::size_t i = 0; i < n; ++i)
    buffer.samples.push_back(std::isfinite(block[i]) ? block[i] : 0.0f);
}

void run_capture(App app, SharedBuffer buffer, std::shared_ptr<StopChannel> stop, ReadySender ready,
                 std::shared_ptr<CaptureFailure> failure,
                 std::chrono::steady_clock::duration limit) {
  {
    // Reserves room for 30 s at 48 kHz mono, so early appends need not reallocate under the lock.
    std::lock_guard lock(buffer->mutex);
    buffer->samples.reserve(buffer->samples.size() + 1'440'000);
  }
  // The capture gets this raw pointer as its context, so the sink must outlive the stop call
  // below.
  std::unique_ptr<Sink> sink(new Sink{app, buffer, {}});
  std::array<char, 2048> err{};
  void* handle = zindo_desktop_audio_start(samples, sink.get(), err.data(), err.size());
  if (!handle) {
    ready.set_value(core::fail(buffer_text(err)));
    return;
  }
  ready.set_value(CaptureFormat{48000, 1});
  stop->wait(limit);
  // Cleared so that no text after the stop means no failure.
  err.fill('\0');
  zindo_desktop_audio_stop(handle, err.data(), err.size());
  std::string text = buffer_text(err);
  if (!text.empty()) {
    std::lock_guard lock(failure->mutex);
    failure->text = std::move(text);
  }
}

}  // namespace zindo::desktop::voice
