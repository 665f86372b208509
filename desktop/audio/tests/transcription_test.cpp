/*
 * Follows dictated sound on its way to text: resampling and downmixing, the choice of language and
 * prompt, filler removal, splitting segments, the live loop and finally a real whisper model. The
 * pure functions get small inputs with results worked out by hand. The loop runs as a coroutine on
 * the app's runtime with a scripted transcriber, sharing a sample buffer, a stream state and a
 * stop flag with the test. Each script sets the flag to end the loop, and the test reads the state
 * only once the loop has finished.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>

#include "core/tests/support/test_support.hpp"
#include "desktop/audio/recording.hpp"
#include "desktop/audio/tests/voice_home.hpp"
#include "desktop/audio/transcription.hpp"
#include "desktop/audio/voice.hpp"
#include "desktop/tests/test_app.hpp"

namespace zindo::testing {
namespace {

namespace voice = desktop::voice;
using voice::Seg;

TEST(VoiceAudio, ResampleAndDownmix) {
  std::vector<float> six = {0, 1, 2, 3, 4, 5};
  // The step is 48000 / 16000 = 3 input samples, so outputs 0 and 1 take inputs 0 and 3.
  EXPECT_EQ(voice::resample_linear(six, 48000, 16000), (std::vector<float>{0, 3}));
  std::vector<float> five = {0, 2, 4, 6, 8};
  auto up = voice::resample_linear(five, 16000, 32000);
  ASSERT_EQ(up.size(), 10u);
  // Output 1 lies at input position 0.5, halfway between 0 and 2.
  EXPECT_EQ(up[1], 1.0f);
  // Output 9 lies at position 4.5, past the last input, so the last sample is held.
  EXPECT_EQ(up.back(), 8.0f);
  EXPECT_EQ(voice::resample_linear(five, 16000, 16000), five);
  EXPECT_TRUE(voice::resample_linear({}, 48000, 16000).empty());

  // The fifth sample has no partner, yet its sum is still divided by two channels: 0.5 becomes
  // 0.25.
  std::vector<float> stereo = {1, 3, -1, -3, 0.5f};
  EXPECT_EQ(voice::downmix_to_mono(stereo, 2), (std::vector<float>{2, -2, 0.25f}));
  EXPECT_EQ(voice::downmix_to_mono(stereo, 1), stereo);
  // Negative zero equals zero in a comparison, so the sign bit is tested; a sum started from +0.0
  // would lose it.
  EXPECT_TRUE(std::signbit(voice::downmix_to_mono(std::vector<float>{-0.0f, -0.0f}, 2)[0]));
}

using VoiceText = VoiceTest;

TEST_F(VoiceText, EffectiveLanguage) {
  ASSERT_TRUE(voice::set_language("fr"));
  EXPECT_EQ(voice::effective_language(), "en");  // base.en is English only
  ASSERT_TRUE(voice::set_model("large-v3-turbo-q5_0"));
  EXPECT_EQ(voice::effective_language(), "fr");
  ASSERT_TRUE(voice::set_language("auto"));
  // With "auto" and a multilingual model no language is given.
  EXPECT_EQ(voice::effective_language(), std::nullopt);
}

TEST_F(VoiceText, GlossaryFromVocabulary) {
  auto builtins = voice::glossary_from("");
  ASSERT_TRUE(builtins);
  EXPECT_TRUE(builtins->starts_with("Glossary: zindo, Claude Code, ")) << *builtins;
  EXPECT_TRUE(builtins->ends_with(", localhost.")) << *builtins;
  // Commas only separate the terms, so 28 of them mean 29 terms.
  std::size_t commas = std::count(builtins->begin(), builtins->end(), ',');
  EXPECT_EQ(commas, 28u);  // all 29 fit the budget

  // Terms are split at newlines and commas, blank ones are dropped, and repeats are found without
  // regard to case, the first spelling winning. The user's terms come first, so "ZINDO" takes the
  // place of the built-in "zindo".
  ASSERT_TRUE(voice::set_vocab("Kubernetes\nkubernetes\n \n, ZINDO"));
  auto g = voice::build_glossary_prompt();
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, "Glossary: Kubernetes, ZINDO, " +
                    builtins->substr(std::string("Glossary: zindo, ").size()));

  // A term counts its length plus two for the separator. Filling ends at the first term over the
  // budget, so not even the short built-ins follow and there is no glossary at all.
  EXPECT_EQ(voice::glossary_from(std::string(699, 'k')), std::nullopt);  // 701 > 700
  // 698 + 2 = 700 uses up the budget exactly.
  auto fits = voice::glossary_from(std::string(698, 'k'));
  ASSERT_TRUE(fits);
  EXPECT_EQ(*fits, "Glossary: " + std::string(698, 'k') + ".");  // nothing else fits after it
}

TEST(VoiceTextPrompt, TailOfCommittedText) {
  EXPECT_EQ(voice::stream_prompt(std::nullopt, "  \n"), std::nullopt);
  EXPECT_EQ(voice::stream_prompt(std::string("G."), ""), "G.");
  // The committed text loses its outer blanks and joins the glossary with one space.
  EXPECT_EQ(voice::stream_prompt(std::string("G."), "said so  "), "G. said so");
  // 300 bytes whose cut (byte 100) falls inside a two-byte character: the tail starts after it.
  std::string committed = std::string(99, 'a') + "\xc3\xa9" + std::string(199, 'b');
  ASSERT_EQ(committed.size(), 300u);
  // The last 200 bytes would begin at byte 100, the second half of the accented letter, so the
  // tail begins at byte 101 and 199 letters remain.
  EXPECT_EQ(voice::stream_prompt(std::nullopt, committed), std::string(199, 'b'));
}

TEST(VoiceTextFillers, RemovedWithTheirPunctuation) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Fillers match as whole words in any case and take the punctuation after them along; the comma
  // after "Okay" stays. The first letter is raised only when a filler was removed before it: "Um,
  // so" gives "So", but "so um... ok" keeps its small s.
  const Case cases[] = {
      {"uh, Hello um world", "Hello world"},
      {"Okay, um, so", "Okay, so"},
      {"UMM", ""},
      {"Um, so we ship it.", "So we ship it."},
      {"so um... ok", "so ok"},
      {"hmm \xc3\x9f is", "SS is"},  // upper-casing may give several characters
      {"said umbrella", "said umbrella"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(voice::remove_fillers(c.in), c.out) << c.in;
}

TEST(VoiceTextSegments, CommitWindows) {
  // Segment ends are in hundredths of a second, so 900 is 9.0 s. In a 10 s window that one is
  // still committed, while 950 is too close to the end.
  std::vector<Seg> segs = {{" one", 400}, {" two", 900}, {" three", 950}, {" four", 800}};
  auto ten = voice::split_segments(segs, 10.0);
  EXPECT_EQ(ten.committed, " one two");
  EXPECT_EQ(ten.committed_end, 9.0);
  EXPECT_EQ(ten.tentative, " three four");  // once one ends late, all that follow wait
  // The longer window accepts later ends: 24.5 s is committed although only half a second of audio
  // follows it.
  std::vector<Seg> long_window = {{" a", 2300}, {" b", 2450}, {" c", 2460}};
  auto twenty_five = voice::split_segments(long_window, 25.0);
  EXPECT_EQ(twenty_five.committed, " a b");
  EXPECT_EQ(twenty_five.committed_end, 24.5);
  EXPECT_EQ(twenty_five.tentative, " c");
  EXPECT_EQ(voice::concat_segments(segs), "one two three four");
}

// The live loop against a scripted transcriber: 16 kHz mono, windows cut as whisper would.
class StreamLoop : public VoiceTest {
 protected:
  TestApp t;
  std::shared_ptr<voice::SampleBuffer> buffer = std::make_shared<voice::SampleBuffer>();
  std::shared_ptr<voice::SharedStreamState> state = std::make_shared<voice::SharedStreamState>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Fulfilled when the loop has returned. Each test waits for it, because the spawned coroutine
  // holds a pointer to this member.
  std::promise<void> ended;

  void add_tone(double seconds) {
    // The loop may be reading already, so the whole tone goes in under one lock and is seen
    // complete or not at all.
    std::lock_guard lock(buffer->mutex);
    for (int i = 0; i < static_cast<int>(seconds * 16000); ++i)
      buffer->samples.push_back(0.3f * static_cast<float>(std::sin(i * 0.05)));
  }
  void run(voice::Transcriber tr) {
    auto loop = voice::stream_loop(t.app, std::move(tr), buffer, state, stop, 16000, 1,
                                   std::chrono::milliseconds(5));
    // The loop is moved into the coroutine's argument, which keeps it alive after run() returns.
    t.runtime.spawn([](decltype(loop) l, std::promise<void>* done) -> asio::awaitable<void> {
      co_await std::move(l);
      done->set_value();
    }(std::move(loop), &ended));
  }
  std::vector<std::string> partials() {
    std::vector<std::string> out;
    // Payloads are JSON strings, so they are parsed to get the plain text.
    for (const auto& e : t.shell.events())
      if (e.name == "voice://partial")
        out.push_back(core::Json::parse(e.payload).get<std::string>());
    return out;
  }
};

TEST_F(StreamLoop, CommitsPastSegmentsAndDrainsTheirAudio) {
  add_tone(3.0);
  std::mutex mu;
  std::vector<std::size_t> windows;
  std::vector<std::optional<std::string>> prompts;
  // The script runs on the loop's side, so what it records is guarded by a mutex.
  run([&](std::span<const float> audio, const std::optional<std::string>&,
          const std::optional<std::string>& prompt,
          const std::atomic<bool>*) -> core::Result<std::vector<Seg>> {
    std::lock_guard lock(mu);
    windows.push_back(audio.size());
    prompts.push_back(prompt);
    // The first pass leaves the flag alone, so that a second pass shows which audio and prompt
    // follow a commit.
    if (windows.size() == 1)
      return std::vector<Seg>{{" Um, hello", 100}, {" world", 250}, {" again", 300}};
    stop->store(true);
    return std::vector<Seg>{{" world again", 200}};
  });
  ended.get_future().wait();
  // First window 3 s: cutoff 2 s commits " Um, hello" (ends at 1 s) and drains 16000 samples.
  EXPECT_EQ(state->value.committed, " Um, hello");
  // The committed segment ends at 100 hundredths: 1 s * 16000 = 16000 samples. " world" ends at
  // 2.5 s, past the cutoff, and stays tentative.
  EXPECT_EQ(state->value.committed_samples, 16000u);
  EXPECT_EQ(state->value.drained_samples, 16000u);
  // 48000 - 16000 samples remain for the next window.
  EXPECT_EQ(buffer->samples.size(), 32000u);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0], 48000u);
  EXPECT_EQ(windows[1], 32000u);  // only the uncommitted audio
  // The committed text enters the next prompt with its "Um" still there; fillers are removed only
  // from what is shown.
  ASSERT_TRUE(prompts[1]);
  EXPECT_TRUE(prompts[1]->ends_with(" Um, hello")) << *prompts[1];
  // One partial, with fillers removed; the pass cut short by the stop added nothing.
  EXPECT_EQ(partials(), std::vector<std::string>{"Hello world again"});
}

TEST_F(StreamLoop, WaitsForEnoughAudioAndRetriesFailedRuns) {
  add_tone(0.3);  // under the 0.4 s a pass needs
  std::mutex mu;
  std::vector<std::size_t> windows;
  run([&](std::span<const float> audio, const std::optional<std::string>&,
          const std::optional<std::string>&,
          const std::atomic<bool>*) -> core::Result<std::vector<Seg>> {
    std::lock_guard lock(mu);
    windows.push_back(audio.size());
    // A failure does not end the loop: the audio stays uncommitted and is offered again.
    if (windows.size() == 1) return core::fail("decoder failed");
    stop->store(true);
    return std::vector<Seg>{{" later", 10}};
  });
  // The loop sees 4800 samples before this and 9600 after it; a pass needs 0.4 * 16000 = 6400.
  add_tone(0.3);
  ended.get_future().wait();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_GE(windows[0], 6400u);
  EXPECT_TRUE(partials().empty());  // a failed run sends nothing; the stopped one neither
  EXPECT_EQ(state->value.committed, "");
}

TEST_F(StreamLoop, SilenceIsNotTranscribedAndSpeechAfterItIsInOneWindow) {
  {
    std::lock_guard lock(buffer->mutex);
    buffer->samples.assign(16000, 0.0005f);  // a second under the silence threshold
  }
  std::mutex mu;
  std::vector<std::size_t> windows;
  // Set from inside the pass. A promise can be set only once, so the script raises the stop flag
  // first to prevent another pass.
  std::promise<void> passed;
  run([&](std::span<const float> audio, const std::optional<std::string>&,
          const std::optional<std::string>&,
          const std::atomic<bool>*) -> core::Result<std::vector<Seg>> {
    std::lock_guard lock(mu);
    windows.push_back(audio.size());
    stop->store(true);
    passed.set_value();
    return std::vector<Seg>{};
  });
  // The loop looks at the silence (and at more of it) many times meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(buffer->mutex);
    buffer->samples.insert(buffer->samples.end(), 8000, 0.0005f);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(mu);
    // 1.5 s of samples are waiting, far more than a pass needs, so only their loudness holds the
    // loop back.
    EXPECT_TRUE(windows.empty());
  }
  add_tone(0.5);
  passed.get_future().wait();
  ended.get_future().wait();
  // The one pass has the whole window: the silence before the speech is not dropped.
  ASSERT_EQ(windows.size(), 1u);
  // 16000 + 8000 silent samples and 8000 of tone.
  EXPECT_EQ(windows[0], 32000u);
}

TEST(VoiceModel, TestModelTranscribesAndGarbageIsRefused) {
  auto model =
      voice::load_model(std::string(ZINDO_WHISPER_TEST_MODELS) + "/for-tests-ggml-tiny.en.bin");
  ASSERT_TRUE(model) << model.error().message;
  // One second of silence: only success is checked, not the text.
  std::vector<float> second(16000, 0.0f);
  auto text =
      voice::transcribe(**model, second, std::string("en"), std::string("Glossary: zindo."));
  EXPECT_TRUE(text) << text.error().message;

  TempDir dir;
  write_file(dir.path() / "garbage.bin", "not a model at all");
  // A file that is no model comes back as an error result, with whisper's failure as its message.
  auto bad = voice::load_model((dir.path() / "garbage.bin").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Failed to create a new whisper context.");
}

}  // namespace
}  // namespace zindo::testing
