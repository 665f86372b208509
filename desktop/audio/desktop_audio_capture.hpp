// The desktop-audio capture library: what the computer plays, as 48 kHz mono 32-bit floats,
// recorded from the monitor of the sound server's default output. Three plain C entry points
// keep the seam the capture thread uses; every message comes back through a caller-owned
// buffer, written NUL-terminated and cut to its length - 1 bytes (nothing is written to a null
// buffer or one of length 0).
#pragma once

#include <cstddef>
#include <string_view>

namespace zindo::desktop::voice {
inline constexpr std::string_view kDesktopUnavailable =
    "Desktop audio needs a running PulseAudio sound server. Microphone dictation is still "
    "available.";
}

extern "C" {

// Receives one delivered block; runs on the capture's own thread, one call at a time.
typedef void (*zindo_desktop_audio_callback)(void* context, const float* samples,
                                             std::size_t count);

// Whether a sound server answers, so desktop audio can be captured.
bool zindo_desktop_audio_available(void);

// Starts a capture whose blocks go to `callback`; null (with the reason in `error`) when it
// cannot start.
void* zindo_desktop_audio_start(zindo_desktop_audio_callback callback, void* context, char* error,
                                std::size_t error_len);

// Stops the capture (no callback runs once it returns), writes the failure the capture met
// or an empty text into `error`, and releases the handle.
void zindo_desktop_audio_stop(void* handle, char* error, std::size_t error_len);

// Copies `message` into a caller's error buffer as described above.
void zindo_desktop_audio_write_error(const char* message, char* error, std::size_t error_len);
}
