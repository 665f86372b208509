// A dictation: starting one recording (one at a time in the whole program), the live loop
// that transcribes the audio not yet committed every 400 ms and sends the text so far, and the
// stop that ends the capture, checks that something was heard, transcribes the rest and
// answers the cleaned text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "desktop/audio/buffer.hpp"
#include "desktop/audio/transcription.hpp"
#include "desktop/audio/voice_state.hpp"
#include "desktop/state.hpp"

namespace zindo::desktop::voice {

// Answers the input source in use: "microphone" or "desktop".
asio::awaitable<core::Result<std::string>> start_recording(App app);
// Answers the final text ("" when nothing records).
asio::awaitable<core::Result<std::string>> stop_recording(App app);

// The live loop: transcribes the uncommitted audio with `transcriber` a `pause` after its
// last pass (a quarter of that after a look that found too little audio or only silence),
// commits what lies safely in the past (dropping its audio from the buffer) and emits the
// whole text so far as "voice://partial". It ends once `stop` is set; after a stop it
// neither commits nor emits.
asio::awaitable<void> stream_loop(App app, Transcriber transcriber, SharedBuffer buffer,
                                  std::shared_ptr<SharedStreamState> state,
                                  std::shared_ptr<std::atomic<bool>> stop,
                                  std::uint32_t sample_rate, std::uint16_t channels,
                                  std::chrono::milliseconds pause);

}  // namespace zindo::desktop::voice
