// Dictation's speeds on this machine, each beside its reference in the same run:
// - whisper.cpp on the test model, as a multiple of real time (audio seconds per second),
//   beside a bare whisper.cpp run with the library's own default parameters;
// - the resampler's throughput (48 kHz stereo to 16 kHz mono) beside a plain copy;
// - the delay from audio reaching the buffer to the live loop's first finished pass, beside
//   the loop's 400 ms pause alone.
#include <benchmark/benchmark.h>
#include <whisper.h>

#include <cmath>
#include <future>
#include <thread>

#include "core/tests/support/test_support.hpp"
#include "desktop/audio/recording.hpp"
#include "desktop/audio/transcription.hpp"
#include "desktop/tests/test_app.hpp"

namespace zindo::testing {
namespace {

namespace voice = desktop::voice;

voice::ModelHandle& model() {
  static voice::ModelHandle m =
      *voice::load_model(std::string(ZINDO_WHISPER_TEST_MODELS) + "/for-tests-ggml-tiny.en.bin");
  return m;
}

std::vector<float> tone(double seconds, std::uint32_t rate, int channels = 1) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate) * channels);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = 0.3f * static_cast<float>(std::sin(i * 0.05));
  return out;
}

void BM_TranscribeTestModel(benchmark::State& st) {
  auto audio = tone(2.0, 16000);
  for (auto _ : st)
    benchmark::DoNotOptimize(voice::transcribe(*model(), audio, std::string("en"), std::nullopt));
  st.counters["x_real_time"] =
      benchmark::Counter(2.0 * st.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TranscribeTestModel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_TranscribeReferenceDefaults(benchmark::State& st) {
  auto audio = tone(2.0, 16000);
  for (auto _ : st) {
    whisper_state* s = whisper_init_state(model()->get());
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.print_progress = false;
    benchmark::DoNotOptimize(whisper_full_with_state(model()->get(), s, p, audio.data(),
                                                     static_cast<int>(audio.size())));
    whisper_free_state(s);
  }
  st.counters["x_real_time"] =
      benchmark::Counter(2.0 * st.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TranscribeReferenceDefaults)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The same run with the thread count as the argument, to show where more threads stop
// helping.
void BM_TranscribeThreads(benchmark::State& st) {
  auto audio = tone(2.0, 16000);
  for (auto _ : st) {
    whisper_state* s = whisper_init_state(model()->get());
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.print_progress = false;
    p.n_threads = static_cast<int>(st.range(0));
    benchmark::DoNotOptimize(whisper_full_with_state(model()->get(), s, p, audio.data(),
                                                     static_cast<int>(audio.size())));
    whisper_free_state(s);
  }
  st.counters["x_real_time"] =
      benchmark::Counter(2.0 * st.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TranscribeThreads)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_Resample48kStereo(benchmark::State& st) {
  auto audio = tone(10.0, 48000, 2);
  for (auto _ : st)
    benchmark::DoNotOptimize(
        voice::resample_linear(voice::downmix_to_mono(audio, 2), 48000, 16000));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * audio.size() * sizeof(float)));
  st.counters["audio_s_per_s"] =
      benchmark::Counter(10.0 * st.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resample48kStereo)->Unit(benchmark::kMillisecond);

void BM_ResampleReferenceCopy(benchmark::State& st) {
  auto audio = tone(10.0, 48000, 2);
  for (auto _ : st) benchmark::DoNotOptimize(std::vector<float>(audio));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * audio.size() * sizeof(float)));
}
BENCHMARK(BM_ResampleReferenceCopy)->Unit(benchmark::kMillisecond);

// One live loop on the test model: the time from a second of audio in the buffer to the end
// of its first pass (when a partial event would be sent for text).
void first_pass(benchmark::State& st, bool run_whisper) {
  for (auto _ : st) {
    TestApp t;
    auto buffer = std::make_shared<voice::SampleBuffer>();
    buffer->samples = tone(1.0, 16000);
    auto state = std::make_shared<voice::SharedStreamState>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> passed;
    voice::Transcriber inner = voice::whisper_transcriber(model());
    voice::Transcriber tr = [&](std::span<const float> a, const std::optional<std::string>& l,
                                const std::optional<std::string>& p, const std::atomic<bool>* ab) {
      auto r = run_whisper ? inner(a, l, p, ab)
                           : core::Result<std::vector<voice::Seg>>(std::vector<voice::Seg>{});
      if (!stop->exchange(true)) passed.set_value();
      return r;
    };
    auto began = std::chrono::steady_clock::now();
    t.runtime.spawn(voice::stream_loop(t.app, std::move(tr), buffer, state, stop, 16000, 1,
                                       std::chrono::milliseconds(400)));
    passed.get_future().wait();
    st.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
}
void BM_FirstPartialDelay(benchmark::State& st) {
  first_pass(st, true);
}
BENCHMARK(BM_FirstPartialDelay)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
void BM_FirstPartialReferencePause(benchmark::State& st) {
  first_pass(st, false);
}
BENCHMARK(BM_FirstPartialReferencePause)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

}  // namespace
}  // namespace zindo::testing
