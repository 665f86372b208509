/*
 * Wraps the recorder in a C interface with an opaque handle: start finds the default output's
 * monitor, opens a 48 kHz mono recorder on it and gives the caller ownership, and stop takes that
 * ownership back and frees it. A failure met between the two is held in the handle until stop
 * copies it out.
 */
#include "desktop/audio/desktop_audio_capture.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/audio/pulse.hpp"

namespace {

using zindo::desktop::audio::Recorder;

constexpr std::uint32_t kRate = 48000;

// One running capture: the recorder and the last failure it met.
struct Capture {
  std::unique_ptr<Recorder> recorder;
  zindo_desktop_audio_callback callback = nullptr;
  void* context = nullptr;
  std::mutex mu;
  std::optional<std::string> failure;
};

}  // namespace

extern "C" {

// A message that does not fit is cut by bytes: a 2048-byte buffer takes at most 2047 and the NUL.
// With a null or zero-length buffer nothing is written.
void zindo_desktop_audio_write_error(const char* message, char* error, std::size_t error_len) {
  if (!error || error_len == 0) return;
  std::size_t n = std::min(std::strlen(message), error_len - 1);
  std::memcpy(error, message, n);
  error[n] = '\0';
}

bool zindo_desktop_audio_available(void) {
  return zindo::desktop::audio::server_reachable();
}

void* zindo_desktop_audio_start(zindo_desktop_audio_callback callback, void* context, char* error,
                                std::size_t error_len) {
  auto monitor = zindo::desktop::audio::default_monitor_source();
  if (!monitor) {
    std::string m = "Cannot capture desktop audio: " + monitor.error().message;
    zindo_desktop_audio_write_error(m.c_str(), error, error_len);
    return nullptr;
  }
  auto cap = std::make_unique<Capture>();
  cap->callback = callback;
  cap->context = context;
  // Both callbacks capture this address, which stays the same when the unique pointer is released
  // into the handle.
  Capture* raw = cap.get();
  auto rec = Recorder::open(
      *monitor, kRate, 1,
      [raw](std::span<const float> block) {
        if (raw->callback) raw->callback(raw->context, block.data(), block.size());
      },
      [raw](const std::string& why) {
        std::lock_guard lock(raw->mu);
        raw->failure = "Desktop audio stopped: " + why;
      });
  if (!rec) {
    std::string m = "Cannot start desktop audio: " + rec.error().message;
    zindo_desktop_audio_write_error(m.c_str(), error, error_len);
    return nullptr;
  }
  cap->recorder = std::move(*rec);
  return cap.release();
}

void zindo_desktop_audio_stop(void* handle, char* error, std::size_t error_len) {
  if (!handle) return;
  // Declared before the lock, so the mutex is unlocked before the capture that holds it is
  // destroyed.
  std::unique_ptr<Capture> cap(static_cast<Capture*>(handle));
  if (cap->recorder) cap->recorder->stop();
  std::lock_guard lock(cap->mu);
  zindo_desktop_audio_write_error(cap->failure ? cap->failure->c_str() : "", error, error_len);
}
}
