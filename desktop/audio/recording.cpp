/*
 * Runs a dictation from start to final text. Starting launches a capture thread that fills a
 * shared sample buffer, waits for its format, and publishes a handle in the voice state. If a
 * streaming model is loaded, a live loop transcribes that buffer as it grows, moving finished text
 * into the stream state and erasing its audio. Stopping takes the handle, ends thread and loop,
 * and transcribes what the loop left over. Positions count interleaved samples since the recording
 * began, so the drained count must be added to a buffer index. Where both locks are needed, the
 * stream state's comes before the buffer's.
 */
#include "desktop/audio/recording.hpp"

#include <fmt/format.h>

#include <future>

#include "core/log.hpp"
#include "desktop/audio/capture.hpp"
#include "desktop/events.hpp"

namespace zindo::desktop::voice {

namespace {

constexpr std::string_view kBusy = "Voice is already recording in another window.";
constexpr std::string_view kNoDesktopAudio =
    "No desktop audio was received. Check that your call is playing audio and zindo has Screen & "
    "System "
    "Audio Recording access.";
constexpr std::string_view kSilentDesktop =
    "No desktop audio was heard. Check that the other person is speaking and the call is not "
    "muted.";
// A peak amplitude where full scale is 1, so about -60 dB.
constexpr float kSilence = 0.001f;
// Counted after resampling to 16 kHz: 800 samples are 0.05 s.
constexpr std::size_t kShortestTail = 800;

// Blocks, so it runs on the runtime's blocking pool. A capture that throws before reporting
// destroys its promise, and get() then raises the future_error caught here.
core::Result<CaptureFormat> wait_ready(std::future<core::Result<CaptureFormat>>& ready) {
  try {
    return ready.get();
  } catch (const std::future_error&) {
    return core::fail("recording thread exited before starting");
  }
}

// The part of a recording that `stop_recording` takes under the stream state's and the
// buffer's locks.
struct Taken {
  // `all` is what the buffer still held, `tail_start` the index in it of the first uncommitted
  // sample, and `drained` the number of samples the live loop had already erased.
  std::vector<float> all;
  std::size_t tail_start = 0;
  std::uint64_t drained = 0;
  std::string committed;
};

// Holding both locks gives text and audio of the same moment: a commit by the live loop is either
// wholly included or has not happened.
Taken take(SharedStreamState& ss, SampleBuffer& buf) {
  std::lock_guard state_lock(ss.mutex);
  std::lock_guard buffer_lock(buf.mutex);
  Taken t;
  t.all = std::move(buf.samples);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  buf.samples.clear();
  t.tail_start = uncommitted_start(ss.value, t.all.size());
  t.drained = ss.value.drained_samples;
  t.committed = ss.value.committed;
  return t;
}

}  // namespace

asio::awaitable<core::Result<std::string>> start_recording(App app) {
  VoiceState& vs = *app.state->voice;
  // Held until the handle is stored, so a second start waits here and then finds the slot taken,
  // and a stop waits for a start in progress.
  auto slot = co_await vs.recording.write();
  if (*slot) co_return core::fail(std::string(kBusy));

  auto stop = std::make_shared<StopChannel>();
  StopSender stop_tx(stop);
  ReadySender ready;
  auto ready_future = ready.get_future();
  auto buffer = std::make_shared<SampleBuffer>();
  auto failure = std::make_shared<CaptureFailure>();
  auto panicked = std::make_shared<std::atomic<bool>>(false);
  const InputSource source = get_input_source();

  std::jthread thread(
      [app, buffer, stop, failure, panicked, source, ready = std::move(ready)]() mutable {
        try {
          if (source == InputSource::Desktop)
            run_capture(app, buffer, stop, std::move(ready), failure);
          else
            run_capture_thread(app, buffer, stop, std::move(ready));
        } catch (...) {
          // An exception leaving a thread would end the program; the flag carries it to
          // stop_recording instead.
          panicked->store(true);
        }
      });
  auto format = co_await app.runtime.blocking([&ready_future] { return wait_ready(ready_future); });
  if (!format) {
    // The thread has reported and ends by itself.
    co_await app.runtime.blocking([&thread] { thread.join(); });
    co_return core::fail(format.error().message);
  }

  RecordingHandle h;
  h.stop_tx = std::move(stop_tx);
  h.capture_failure = failure;
  h.samples = buffer;
  h.thread = std::move(thread);
  h.panicked = panicked;
  h.stream_stop = std::make_shared<std::atomic<bool>>(false);
  h.stream_state = std::make_shared<SharedStreamState>();
  h.sample_rate = format->sample_rate;
  h.channels = format->channels;
  h.source = source;

  const std::string id = get_model();
  // Capture is already running, so words spoken while the model loads are kept in the buffer. A
  // failed load does not fail the start: the recording goes on without live text, and the stop
  // tries the load again.
  auto model = co_await ensure_model_loaded(app.runtime, vs);
  if (model && model_supports_streaming(id)) {
    // Arguments of a coroutine are named locals first (g++ 12 destroys temporaries twice).
    Transcriber transcriber = whisper_transcriber(*model);
    // The loop is given shared pointers, so it may outlive the handle that the stop takes away.
    app.runtime.spawn(stream_loop(app, std::move(transcriber), buffer, h.stream_state,
                                  h.stream_stop, h.sample_rate, h.channels,
                                  std::chrono::milliseconds(400)));
    h.streaming = true;
  }
  h.started_at = std::chrono::steady_clock::now();
  *slot = std::move(h);
  co_return std::string(source_name(source));
}

asio::awaitable<core::Result<std::string>> stop_recording(App app) {
  VoiceState& vs = *app.state->voice;
  std::optional<RecordingHandle> taken;
  {
    auto slot = co_await vs.recording.write();
    taken = std::move(*slot);
    // Moving from an optional leaves it engaged, so without the reset the next start would still
    // answer busy.
    slot->reset();
  }
  if (!taken) co_return std::string();
  RecordingHandle& h = *taken;

  h.stop_tx.send();
  // The same flag is the live loop's abort signal for a transcription in progress.
  h.stream_stop->store(true);
  // After the join no more samples arrive, and the panic flag and failure text read below are
  // final.
  co_await app.runtime.blocking([&h] { h.thread.join(); });
  if (h.panicked->load()) co_return core::fail("recording thread panicked");
  {
    std::lock_guard lock(h.capture_failure->mutex);
    if (h.capture_failure->text) co_return core::fail(*h.capture_failure->text);
  }
  const double duration =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - h.started_at).count();

  Taken t = take(*h.stream_state, *h.samples);

  // Length gate: less than a tenth of a second is nothing said.
  const std::uint64_t frames = (t.all.size() + t.drained) / std::max<std::uint16_t>(h.channels, 1);
  // Drained samples count too, so a long dictation whose audio is mostly committed is not taken
  // for a short one. At 48 kHz the limit is 4800 frames, which in stereo is 9600 samples.
  if (frames < h.sample_rate / 10) {
    if (h.source == InputSource::Desktop) co_return core::fail(std::string(kNoDesktopAudio));
    co_return std::string();
  }
  // Silence gate, unless live text was already committed.
  if (trim(t.committed).empty()) {
    float peak = peak_of(t.all);
    if (peak < kSilence) {
      if (h.source == InputSource::Desktop) co_return core::fail(std::string(kSilentDesktop));
      core::log::warn(kLogTarget,
                      fmt::format("voice: captured {} samples but audio is silent (peak={:.6}) "
                                  "\u2014 microphone access is likely denied",
                                  t.all.size(), peak));
      emit_event(app, kNoAudioEvent, nullptr);
      co_return std::string();
    }
  }

  // The tail the live loop has not committed.
  std::span<const float> tail(t.all.data() + t.tail_start, t.all.size() - t.tail_start);
  std::vector<float> audio =
      resample_linear(downmix_to_mono(tail, h.channels), h.sample_rate, kWhisperRate);
  const double tail_secs = static_cast<double>(audio.size()) / 16000.0;
  const auto began = std::chrono::steady_clock::now();
  std::string tail_text;
  // A shorter tail is not transcribed, and the answer is the committed text alone.
  if (audio.size() >= kShortestTail) {
    auto prompt = stream_prompt(build_glossary_prompt(), t.committed);
    auto model = co_await ensure_model_loaded(app.runtime, vs);
    if (!model) co_return core::fail(model.error().message);
    auto language = effective_language();
    // The raw pointer stays valid because `model` lives in this coroutine's frame until the
    // blocking call has been awaited.
    const Model* m = model->get();
    auto text = co_await app.runtime.blocking(
        [m, &audio, &language, &prompt] { return transcribe(*m, audio, language, prompt); });
    if (!text) co_return core::fail(text.error().message);
    tail_text = std::move(*text);
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  began)
                .count();
  core::log::info(kLogTarget,
                  fmt::format("voice: release pass over {:.1f}s of tail audio ({} model) took {}ms",
                              tail_secs, get_model(), ms));

  std::string text(trim(t.committed + tail_text));
  // Fillers go before the statistics, so the words counted are those the user gets.
  if (get_cleanup()) text = remove_fillers(text);
  if (!text.empty()) record_stats(words(text).size(), duration);
  co_return text;
}

asio::awaitable<void> stream_loop(App app, Transcriber transcriber, SharedBuffer buffer,
                                  std::shared_ptr<SharedStreamState> state,
                                  std::shared_ptr<std::atomic<bool>> stop,
                                  std::uint32_t sample_rate, std::uint16_t channels,
                                  std::chrono::milliseconds pause) {
  // These settings are read once, so a change made while recording does not reach the live loop.
  const auto language = effective_language();
  const auto glossary = build_glossary_prompt();
  const bool cleanup = get_cleanup();
  const std::uint16_t chans = std::max<std::uint16_t>(channels, 1);
  // A look that finds nothing to transcribe (too little audio, or silence) is repeated after
  // a quarter of the pause rather than a whole one, so that a pass starts soon after speech
  // does; passes themselves stay a whole pause apart. Audio already found silent is not read
  // again while the window keeps its start: [quiet_from, quiet_to) in samples since the
  // recording began.
  const auto look_again = std::max(pause / 4, std::chrono::milliseconds(1));
  std::chrono::milliseconds wait = look_again;
  // Equal ends mean no known quiet stretch.
  std::uint64_t quiet_from = 0, quiet_to = 0;
  for (;;) {
    co_await sleep_for(wait);
    // Each turn falls back to the short wait; reaching the transcriber raises it to the whole
    // pause, even if that pass then fails.
    wait = look_again;
    if (stop->load()) co_return;
    // This loop alone changes these values, so the copies still hold after the lock is released.
    std::uint64_t c = 0, d = 0;
    std::string committed;
    {
      std::lock_guard lock(state->mutex);
      c = state->value.committed_samples;
      d = state->value.drained_samples;
      committed = state->value.committed;
    }
    std::vector<float> window;
    std::uint64_t from = 0, to = 0;
    {
      std::lock_guard lock(buffer->mutex);
      // With 96,000 samples committed and 80,000 drained, the window starts at index 16,000 of the
      // buffer.
      std::size_t start = c > d ? static_cast<std::size_t>(c - d) : 0;
      if (start >= buffer->samples.size()) continue;
      from = d + start;
      to = d + buffer->samples.size();
      // Only the samples added since: no channel of them is louder than the silence
      // threshold, so neither is their mono mix nor its resampling.
      if (quiet_to > quiet_from && from == quiet_from && quiet_to <= to) {
        // The quiet stretch starts at the window's start, so `quiet_to` is past `d` and the
        // difference cannot wrap. With d = 0, quiet_to = 48,000 and to = 57,600, just the last
        // 9600 samples are read.
        auto added = std::span<const float>(buffer->samples).subspan(quiet_to - d);
        if (peak_of(added) < kSilence) {
          quiet_to = to;
          continue;
        }
      }
      // Copying lets the capture go on appending while this window is transcribed.
      window.assign(buffer->samples.begin() + static_cast<std::ptrdiff_t>(start),
                    buffer->samples.end());
    }
    std::vector<float> audio =
        resample_linear(downmix_to_mono(window, chans), sample_rate, kWhisperRate);
    const double seconds = static_cast<double>(audio.size()) / 16000.0;
    // 0.4 s is 6400 samples at 16 kHz.
    if (audio.empty() || seconds < 0.4) continue;
    if (peak_of(audio) < kSilence) {
      quiet_from = from;
      quiet_to = to;
      continue;
    }
    wait = pause;
    auto prompt = stream_prompt(glossary, committed);
    const std::atomic<bool>* abort = stop.get();
    auto segs = co_await app.runtime.blocking([&transcriber, &audio, &language, &prompt, abort] {
      return transcriber(audio, language, prompt, abort);
    });
    if (stop->load()) co_return;
    // Nothing was committed, so the next pass covers the same audio again along with what has
    // arrived since.
    if (!segs) continue;
    Split split = split_segments(*segs, seconds);
    // The commit and the partial event happen under the stream state's lock, which the stop
    // takes before it answers: once the stop has been seen nothing is appended or sent.
    std::lock_guard lock(state->mutex);
    if (stop->load()) co_return;
    if (!split.committed.empty()) {
      state->value.committed += split.committed;
      // `committed_end` is in seconds from the window's start: 2.5 s of 48 kHz stereo adds 240,000
      // samples to `c`.
      state->value.committed_samples =
          c + static_cast<std::uint64_t>(split.committed_end * sample_rate * chans);
      std::lock_guard buffer_lock(buffer->mutex);
      std::size_t k = uncommitted_start(state->value, buffer->samples.size());
      buffer->samples.erase(buffer->samples.begin(),
                            buffer->samples.begin() + static_cast<std::ptrdiff_t>(k));
      // Must grow by exactly what was erased, or later buffer indexes would no longer match their
      // positions in the recording.
      state->value.drained_samples += k;
    }
    std::string text(trim(committed + split.committed + split.tentative));
    // Cleaning touches just the text sent out; the state keeps the raw words, which the stop joins
    // with the tail and cleans as a whole.
    if (!text.empty()) emit_event(app, kPartialEvent, cleanup ? remove_fillers(text) : text);
  }
}

}  // namespace zindo::desktop::voice
