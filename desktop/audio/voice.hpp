// Voice dictation's settings, totals and model files. Each setting is one small file named
// "voice_<key>" in the shared data directory holding the bare value; nothing is cached, so
// every read sees the latest write and a missing, unreadable or empty file means the default.
// The dictation totals live in voice_stats.json beside them. Speech models are whisper.cpp
// files "ggml-<id>.bin" in "whisper-models", fetched from the model hub (or, for tests, a
// loopback server named by ZINDO_VOICE_MODEL_HOST) through a ".part" file renamed at the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace zindo::desktop::voice {

inline constexpr std::string_view kLogTarget = "zindo_desktop::voice";

enum class InputSource { Microphone, Desktop };
std::string_view source_name(InputSource s);  // "microphone" / "desktop"

struct Stats {
  std::uint64_t total_words = 0;
  std::uint64_t total_dictations = 0;
  double total_duration_secs = 0;
};
core::OrderedJson stats_json(const Stats& s);

inline constexpr std::size_t kVocabLimit = 4000;

// ---- settings ----
bool get_enabled();
core::Result<> set_enabled(bool enabled);
bool get_cleanup();
core::Result<> set_cleanup(bool enabled);
std::string get_language();
core::Result<> set_language(std::string_view lang);
std::string get_model();
core::Result<> set_model(std::string_view id);
std::string get_vocab();
core::Result<> set_vocab(std::string_view text);
std::optional<std::string> get_input_device();
core::Result<> set_input_device(std::optional<std::string_view> name);
InputSource get_input_source();
core::Result<> set_input_source(InputSource source);

std::filesystem::path stats_path();
Stats get_stats();
// Adds one dictation to the totals; failures are swallowed.
void record_stats(std::uint64_t words, double seconds);

// The names of the input devices (the sound server's sources that are not a sink's monitor),
// in the server's order; empty (after a warning) when they cannot be listed.
std::vector<std::string> list_input_devices();

// The texts `set_vocab` and the glossary share: the first `kVocabLimit` bytes, cut back to a
// character boundary.
std::string cut_utf8(std::string_view text, std::size_t max_bytes);

// ---- models ----
struct ModelOption {
  std::string_view id;
  std::string_view label;
  std::uint32_t size_mb;
};
std::span<const ModelOption> available_models();
core::OrderedJson models_json();
bool model_supports_streaming(std::string_view id);

// "invalid model id '{id}'; allowed: tiny.en, base.en, small.en, large-v3-turbo-q5_0"
std::string invalid_model_text(std::string_view id);

std::filesystem::path models_dir();
// The model file of `id` in the models folder. An id that could name a file elsewhere (a
// separator, NUL or any character outside letters, digits, ".", "_" and "-") is refused with
// the invalid-model text, so a hand-edited setting never reaches outside the folder.
core::Result<std::filesystem::path> model_path_for(std::string_view id);
bool model_status();

// Where model files are fetched: "<host>/<owner>/whisper.cpp/resolve/main/<file>". The host
// may be replaced by ZINDO_VOICE_MODEL_HOST only with a loopback http(s) address; any other
// value is refused (logged) and the hub kept.
std::string model_url(std::string_view file_name);
// The host a setting's value gives (the hub when it is empty or not a loopback address).
std::string model_host_from(const char* value);

struct Progress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
};
// Downloads the selected model, calling `progress` after every chunk written. Blocking: run
// it on the blocking pool. Only one download runs at a time; a second is refused.
core::Result<> download_model(const std::function<void(const Progress&)>& progress);

// ---- text helpers shared by the voice modules ----
// Unicode white space removed from both ends.
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);
// Runs of non-white-space characters.
std::vector<std::string_view> words(std::string_view s);

}  // namespace zindo::desktop::voice
