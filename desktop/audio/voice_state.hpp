// The voice half of the application state: one lock over the running recording and one over
// the loaded speech model. Both are awaitable locks; the recording lock is taken before the
// model lock where a start needs both, and per recording the stream state's mutex before the
// sample buffer's.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "desktop/audio/buffer.hpp"
#include "desktop/audio/transcription.hpp"
#include "desktop/audio/voice.hpp"
#include "desktop/runtime.hpp"

namespace zindo::desktop::voice {

// The one running recording.
// The capture thread is declared before the stop sender so that a handle dropped while
// recording (the program quitting) first stops the capture, then joins it.
struct RecordingHandle {
  std::jthread thread;
  StopSender stop_tx{nullptr};
  std::chrono::steady_clock::time_point started_at;
  std::shared_ptr<CaptureFailure> capture_failure;
  SharedBuffer samples;
  std::shared_ptr<std::atomic<bool>> panicked;  // the capture thread ended by an exception
  std::shared_ptr<std::atomic<bool>> stream_stop;
  std::shared_ptr<SharedStreamState> stream_state;
  bool streaming = false;  // a live loop was started
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  InputSource source = InputSource::Microphone;
};

struct LoadedModel {
  std::filesystem::path path;
  ModelHandle model;
};

struct VoiceState {
  AsyncRwLock<std::optional<RecordingHandle>> recording;
  AsyncRwLock<std::optional<LoadedModel>> model;
  // Loads counted since start-up; for tests of the one-load rule.
  std::atomic<unsigned> loads{0};
};

// The selected model's context, loading it (under the model lock) when the slot is empty or
// holds another path. Texts: "Whisper model not downloaded yet", "Failed to create a new
// whisper context.", or the invalid-model text for an id that names no file in the folder.
asio::awaitable<core::Result<ModelHandle>> ensure_model_loaded(Runtime& runtime, VoiceState& state);
// Loads ahead of a dictation; logs the outcome, never fails.
asio::awaitable<void> prewarm(Runtime& runtime, VoiceState& state);

}  // namespace zindo::desktop::voice
