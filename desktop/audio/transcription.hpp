// Speech to text on whisper.cpp: the audio conversions (downmix, linear resampling to
// 16 kHz), the glossary prompt built from the user's vocabulary and the program's own terms,
// greedy whisper runs on a fresh decoding state each, the live loop's split of a run into
// committed and tentative segments, and filler-word removal.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

struct whisper_context;

namespace zindo::desktop::voice {

// A loaded whisper.cpp context, freed when its last holder lets go.
class Model {
 public:
  explicit Model(whisper_context* ctx) : ctx_(ctx) {}
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  whisper_context* get() const { return ctx_; }

 private:
  whisper_context* ctx_;
};
using ModelHandle = std::shared_ptr<Model>;

// Loads a model file with the dictation's context parameters; whisper.cpp's refusal gives
// "Failed to create a new whisper context.".
core::Result<ModelHandle> load_model(const std::string& path);

inline constexpr std::uint32_t kWhisperRate = 16000;

std::vector<float> downmix_to_mono(std::span<const float> interleaved, std::uint16_t channels);
std::vector<float> resample_linear(std::span<const float> in, std::uint32_t from, std::uint32_t to);
float peak_of(std::span<const float> samples);

// "en" for the English-only models, none for "auto" (detection), else the stored language.
std::optional<std::string> effective_language();
// "Glossary: a, b, …." from the vocabulary file's terms then the built-in ones, within the
// 700-byte budget; none when no term fits.
std::optional<std::string> build_glossary_prompt();
std::optional<std::string> glossary_from(std::string_view vocab);
std::optional<std::string> stream_prompt(const std::optional<std::string>& glossary,
                                         std::string_view committed);

struct Seg {
  std::string text;     // as whisper.cpp gave it
  std::int64_t end_cs;  // end time in 10 ms units from the start of the run's audio
};

// One whisper.cpp run on 16 kHz mono audio; `abort` (when given) cuts it short once set.
core::Result<std::vector<Seg>> run_whisper_segments(const Model& model,
                                                    std::span<const float> audio,
                                                    const std::optional<std::string>& language,
                                                    const std::optional<std::string>& prompt,
                                                    const std::atomic<bool>* abort);
std::string concat_segments(const std::vector<Seg>& segs);
core::Result<std::string> transcribe(const Model& model, std::span<const float> audio,
                                     const std::optional<std::string>& language,
                                     const std::optional<std::string>& prompt);

// A live window of `seconds` split at its cutoff (1 s before its end, 0.5 s past 20 s):
// the leading segments that all end by the cutoff are committed, the rest tentative.
struct Split {
  std::string committed;
  double committed_end = 0;  // seconds, end of the last committed segment
  std::string tentative;
};
Split split_segments(const std::vector<Seg>& segs, double seconds);

std::string remove_fillers(std::string_view text);

// The whisper run the live loop makes; tests script their own.
using Transcriber = std::function<core::Result<std::vector<Seg>>(
    std::span<const float> audio, const std::optional<std::string>& language,
    const std::optional<std::string>& prompt, const std::atomic<bool>* abort)>;
Transcriber whisper_transcriber(ModelHandle model);

}  // namespace zindo::desktop::voice
