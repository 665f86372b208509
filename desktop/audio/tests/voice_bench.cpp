// Dictation's speeds on this machine, each beside its reference in the same run:
// - whisper.cpp on the test model, as a multiple of real time (audio seconds per second),
//   beside a bare whisper.cpp run with the library's own default parameters;
// - the resampler's throughput (48 kHz stereo to 16 kHz mono) beside a plain copy;
// - the delay from audio reaching the buffer to the live loop's first finished pass, beside
//   the same loop running whisper.cpp with its own default parameters, and the loop's wait
//   alone.
#include <benchmark/benchmark.h>
#include <whisper.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <map>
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

// A bare whisper.cpp run on the model: its own default parameters, or those with
// `threads` decoding threads.
void bare_run(std::span<const float> audio, int threads = 0) {
  whisper_state* s = whisper_init_state(model()->get());
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.print_progress = false;
  if (threads > 0) p.n_threads = threads;
  benchmark::DoNotOptimize(
      whisper_full_with_state(model()->get(), s, p, audio.data(), static_cast<int>(audio.size())));
  whisper_free_state(s);
}

// Two seconds of audio as multiples of real time, the sides taking turns in every round (the
// machine's load moves between them otherwise): the program's own transcription
// (`ours_x`), a bare run on whisper.cpp's default parameters (`defaults_x`), and bare runs
// with 1 to 12 threads and with every hardware thread (`threads_N_x`), to show where more
// threads stop helping.
void BM_TranscribeBesideDefaults(benchmark::State& st) {
  auto audio = tone(2.0, 16000);
  std::vector<int> sweep = {
      1, 2, 4, 6, 8, 12, static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))};
  std::map<std::string, double> seconds;
  auto timed = [&](const std::string& side, auto&& run) {
    auto began = std::chrono::steady_clock::now();
    run();
    seconds[side] +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  };
  for (auto _ : st) {
    timed("ours_x", [&] {
      benchmark::DoNotOptimize(voice::transcribe(*model(), audio, std::string("en"), std::nullopt));
    });
    timed("defaults_x", [&] { bare_run(audio); });
    for (int n : sweep) timed("threads_" + std::to_string(n) + "_x", [&] { bare_run(audio, n); });
  }
  for (const auto& [side, s] : seconds)
    st.counters[side] = 2.0 * static_cast<double>(st.iterations()) / s;
}
BENCHMARK(BM_TranscribeBesideDefaults)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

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

enum class Pass { Ours, WhisperDefaults, None };

// One live loop on the test model: the time from a second of audio in the buffer to the end
// of its first pass (when a partial event would be sent for text), with the program's own
// whisper.cpp run, with a bare run on whisper.cpp's default parameters, or with none (the
// loop's wait alone).
double first_pass(Pass pass) {
  TestApp t;
  auto buffer = std::make_shared<voice::SampleBuffer>();
  buffer->samples = tone(1.0, 16000);
  auto state = std::make_shared<voice::SharedStreamState>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> passed;
  voice::Transcriber inner = voice::whisper_transcriber(model());
  voice::Transcriber tr = [&](std::span<const float> a, const std::optional<std::string>& l,
                              const std::optional<std::string>& p, const std::atomic<bool>* ab) {
    core::Result<std::vector<voice::Seg>> r = std::vector<voice::Seg>{};
    if (pass == Pass::Ours)
      r = inner(a, l, p, ab);
    else if (pass == Pass::WhisperDefaults)
      bare_run(a);
    if (!stop->exchange(true)) passed.set_value();
    return r;
  };
  auto began = std::chrono::steady_clock::now();
  t.runtime.spawn(voice::stream_loop(t.app, std::move(tr), buffer, state, stop, 16000, 1,
                                     std::chrono::milliseconds(400)));
  passed.get_future().wait();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
      .count();
}

// The three sides in turn in every round; the median of each in milliseconds.
void BM_FirstPartialDelay(benchmark::State& st) {
  std::vector<double> ours, defaults, wait;
  for (auto _ : st) {
    ours.push_back(first_pass(Pass::Ours));
    defaults.push_back(first_pass(Pass::WhisperDefaults));
    wait.push_back(first_pass(Pass::None));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  st.counters["ours_ms"] = median(ours);
  st.counters["defaults_ms"] = median(defaults);
  st.counters["wait_ms"] = median(wait);
}
BENCHMARK(BM_FirstPartialDelay)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();

}  // namespace
}  // namespace zindo::testing
