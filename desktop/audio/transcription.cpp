/*
 * Turns recorded audio into text through whisper.cpp. A model has to be loaded first: that opens
 * the library, and each later library call goes through the same function table. Captured audio
 * can be mixed down and resampled, then a run decodes it on a state of its own, steered by a
 * prompt made of glossary terms and the end of the text so far. The resulting segments are either
 * joined into one string or split into a settled and a still changing part, and filler words can
 * be stripped from text afterwards.
 */
#include "desktop/audio/transcription.hpp"

#include <glib.h>
#include <sched.h>
#include <whisper.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/dynlib.hpp"
#include "core/log.hpp"

#include "desktop/audio/voice.hpp"

namespace zindo::desktop::voice {

namespace {

// The program's own words, after the user's: agents, terminal and version-control words,
// tools, databases, languages, the shell technology and common engineering words.
constexpr std::string_view kBuiltInTerms[] = {
    "zindo",      "Claude Code", "Codex",        "Grok",       "OpenCode", "pi",
    "tmux",       "git",         "GitHub",       "worktree",   "rebase",   "npm",
    "pnpm",       "Cargo",       "CMake",        "PostgreSQL", "SQLite",   "pgvector",
    "TypeScript", "Rust",        "Python",       "C++",        "WebKit",   "APIs",
    "refactor",   "commit",      "pull request", "branch",     "localhost"};
// Both limits count bytes, not characters, so non-ASCII terms use them up faster.
constexpr std::size_t kGlossaryBudget = 700;
constexpr std::size_t kPromptTail = 200;

constexpr std::string_view kFillers[] = {"um", "uh", "umm", "uhh", "uhm", "erm", "hmm", "mhm"};
constexpr std::string_view kFillerPunctuation = ",.!?;:";

// The size test must come first, since std::equal reads as many elements of b as a has. Only ASCII
// letters fold, whatever the locale; other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return g_ascii_tolower(x) == g_ascii_tolower(y);
         });
}

// The physical cores this process may run on: the CPUs of its affinity mask, counting the
// hardware threads of one core once.
int physical_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
  }
  std::set<std::string> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    // Starts as the CPU's own number because getline leaves the string alone when the file can't
    // be opened, so such a CPU counts as a core of its own. Otherwise threads of one core read the
    // same list, such as "0,8" for CPUs 0 and 8, and the set keeps it once.
    std::string siblings = std::to_string(cpu);
    std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
                     "/topology/thread_siblings_list");
    std::getline(in, siblings);
    cores.insert(siblings.empty() ? std::to_string(cpu) : siblings);
  }
  return std::max<int>(1, static_cast<int>(cores.size()));
}

// Decoding threads: half the physical cores, no fewer than whisper.cpp's own default of four
// (or every core where there are fewer) and no more than eight. Its threads wait for each
// other by spinning, so a pass slows down sharply once they outnumber the cores left free by
// the agents and builds running beside it: on a busy 15-core machine eight ran the test
// model fastest, and twelve or fifteen many times slower than four (see the voice
// benchmark's thread sweep).
int whisper_threads() {
  // Worked out on the first call and kept, so a later change of affinity has no effect. 15 cores
  // give 7, 6 give 4 (half is 3, raised to 4), 2 give 2 and 32 give 8.
  static const int n = [] {
    int cores = physical_cores();
    return std::min(cores, std::clamp(cores / 2, 4, 8));
  }();
  return n;
}

// whisper.cpp calls this while it computes, and true stops the run. The flag is set from elsewhere
// meanwhile, hence the atomic load.
bool abort_requested(void* flag) {
  return static_cast<const std::atomic<bool>*>(flag)->load();
}

// whisper.cpp is opened when the first model is loaded, not when the program starts (see
// core/dynlib); it is found where scripts/install-deps puts it, else by its soname.
// clang-format off
#define WHISPER_FUNCTIONS(X) \
  X(whisper_context_default_params) X(whisper_free) X(whisper_free_state) \
  X(whisper_full_default_params) X(whisper_full_get_segment_t1_from_state) \
  X(whisper_full_get_segment_text_from_state) X(whisper_full_n_segments_from_state) \
  X(whisper_full_with_state) X(whisper_init_from_file_with_params_no_state) X(whisper_init_state) \
  X(whisper_log_set)
// clang-format on
ZINDO_DYNLIB_TABLE(Whisper, WHISPER_FUNCTIONS)

const core::Result<Whisper>& whisper_library() {
  return core::dynlib::load<Whisper>({ZINDO_WHISPER_LIB, "libwhisper.so.1"}, "whisper.cpp");
}

// The library's functions where it is known to be loaded: a model exists only once
// load_model has opened it.
const Whisper& wh() {
  return *whisper_library();
}

// whisper.cpp's own chatter goes to the log at debug level instead of standard error.
void quiet_whisper_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    wh().whisper_log_set(
        [](ggml_log_level, const char* text, void*) {
          std::string_view line = trim(text ? text : "");
          if (!line.empty()) core::log::debug(kLogTarget, "whisper: " + std::string(line));
        },
        nullptr);
  });
}

}  // namespace

Model::~Model() {
  // A null context must not reach wh(), which dereferences the library result without checking it.
  if (ctx_) wh().whisper_free(ctx_);
}

core::Result<ModelHandle> load_model(const std::string& path) {
  // This check has to precede the log setup and every wh() call below, which rely on the library
  // being open.
  if (const auto& lib = whisper_library(); !lib) return core::fail(lib.error());
  quiet_whisper_log();
  whisper_context_params p = wh().whisper_context_default_params();
  p.use_gpu = true;
  p.flash_attn = false;
  p.gpu_device = 0;
  p.dtw_token_timestamps = false;
  p.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  p.dtw_n_top = -1;
  p.dtw_aheads = {0, nullptr};
  p.dtw_mem_size = 134217728;
  // The context is created without a decoding state, because each run makes its own. From here the
  // context needs an owner, which the returned handle becomes.
  whisper_context* ctx = wh().whisper_init_from_file_with_params_no_state(path.c_str(), p);
  if (!ctx) return core::fail("Failed to create a new whisper context.");
  return std::make_shared<Model>(ctx);
}

std::vector<float> downmix_to_mono(std::span<const float> in, std::uint16_t channels) {
  if (channels <= 1) return {in.begin(), in.end()};
  std::vector<float> out;
  out.reserve((in.size() + channels - 1) / channels);
  // A trailing incomplete frame is still averaged over the full channel count, as if its missing
  // samples were silent: stereo {0.2, 0.4, 0.6} gives {0.3, 0.3}. This is why the reserve above
  // rounds up.
  for (std::size_t i = 0; i < in.size(); i += channels) {
    // Negative zero is the exact identity of float addition; starting from +0.0 would turn a frame
    // of negative zeros into +0.0.
    float sum = -0.0f;
    for (std::size_t k = i; k < std::min(in.size(), i + channels); ++k) sum += in[k];
    out.push_back(sum / static_cast<float>(channels));
  }
  return out;
}

std::vector<float> resample_linear(std::span<const float> in, std::uint32_t from,
                                   std::uint32_t to) {
  // A zero target rate returns the input unchanged, which also keeps the division below from
  // having a zero divisor.
  if (in.empty() || from == to || to == 0) return {in.begin(), in.end()};
  // Input samples per output sample. 48000 to 16000 gives 3, so 10 samples become 3, taken at
  // positions 0, 3 and 6. From 44100 the ratio is 2.75625, so output 1 lies between inputs 2 and
  // 3, weighted 0.75625 towards the latter.
  double ratio = static_cast<double>(from) / static_cast<double>(to);
  auto n = static_cast<std::size_t>(std::floor(static_cast<double>(in.size()) / ratio));
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    double pos = ratio * static_cast<double>(i);
    auto idx = static_cast<std::size_t>(std::floor(pos));
    float a = idx < in.size() ? in[idx] : 0.0f;
    // Past the last sample there is no neighbour, so the last value is held instead of fading to
    // zero.
    float b = idx + 1 < in.size() ? in[idx + 1] : a;
    out[i] = a + (b - a) * static_cast<float>(pos - static_cast<double>(idx));
  }
  return out;
}

float peak_of(std::span<const float> samples) {
  float peak = 0;
  // Empty input gives 0. The argument order matters: std::max returns its first argument when the
  // comparison is false, so a NaN sample leaves the peak as it was.
  for (float v : samples) peak = std::max(peak, std::fabs(v));
  return peak;
}

std::optional<std::string> effective_language() {
  // The model's suffix outranks the stored language, which isn't even read in this case.
  if (get_model().ends_with(".en")) return "en";
  std::string lang = get_language();
  if (lang == "auto") return std::nullopt;
  return lang;
}

std::optional<std::string> glossary_from(std::string_view vocab) {
  std::vector<std::string_view> candidates;
  std::size_t start = 0;
  // Runs one step past the end so that a last term with no separator after it is taken too; the
  // size test comes first and guards the index.
  for (std::size_t i = 0; i <= vocab.size(); ++i) {
    if (i == vocab.size() || vocab[i] == ',' || vocab[i] == '\n') {
      std::string_view term = trim(vocab.substr(start, i - start));
      if (!term.empty()) candidates.push_back(term);
      start = i + 1;
    }
  }
  // User terms go first, so they win the budget, and their spelling wins over a built-in that
  // differs only in case: "github" keeps "GitHub" out.
  candidates.insert(candidates.end(), std::begin(kBuiltInTerms), std::end(kBuiltInTerms));
  std::vector<std::string_view> taken;
  std::size_t total = 0;
  for (std::string_view c : candidates) {
    if (std::any_of(taken.begin(), taken.end(),
                    [&](std::string_view t) { return ascii_iequal(t, c); }))
      continue;
    // Each term costs its bytes plus two for ", ", so "Rust" costs 6; the "Glossary: " prefix
    // isn't counted. Duplicates were skipped above and cost nothing. The first term that doesn't
    // fit ends the list, even if a shorter one follows, so an oversized first term yields no
    // glossary.
    total += c.size() + 2;
    if (total > kGlossaryBudget) break;
    taken.push_back(c);
  }
  if (taken.empty()) return std::nullopt;
  std::string out = "Glossary: ";
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (i) out += ", ";
    out += taken[i];
  }
  out += ".";
  return out;
}

std::optional<std::string> build_glossary_prompt() {
  return glossary_from(get_vocab());
}

std::optional<std::string> stream_prompt(const std::optional<std::string>& glossary,
                                         std::string_view committed) {
  std::string_view t = trim_end(committed);
  std::string_view tail = t;
  if (t.size() > kPromptTail) {
    // Keeps the last 200 bytes, then moves forward over UTF-8 continuation bytes so the tail never
    // begins inside a character. With 250 bytes the cut starts at 50, or slightly later.
    std::size_t at = t.size() - kPromptTail;
    while (at < t.size() && (static_cast<unsigned char>(t[at]) & 0xC0) == 0x80) ++at;
    tail = t.substr(at);
  }
  if (glossary) return tail.empty() ? *glossary : *glossary + " " + std::string(tail);
  if (tail.empty()) return std::nullopt;
  return std::string(tail);
}

core::Result<std::vector<Seg>> run_whisper_segments(const Model& model,
                                                    std::span<const float> audio,
                                                    const std::optional<std::string>& language,
                                                    const std::optional<std::string>& prompt,
                                                    const std::atomic<bool>* abort) {
  whisper_state* state = wh().whisper_init_state(model.get());
  if (!state) return core::fail("failed to create a whisper decoding state");
  whisper_full_params p = wh().whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.strategy = WHISPER_SAMPLING_GREEDY;
  p.greedy.best_of = 1;
  p.n_threads = whisper_threads();
  // This pointer and the prompt's borrow from the caller's strings, which must stay alive until
  // the run returns. Null makes whisper.cpp detect the language; detect_language stays false
  // because true would stop after detection without transcribing.
  p.language = language ? language->c_str() : nullptr;
  p.detect_language = false;
  p.initial_prompt = prompt ? prompt->c_str() : nullptr;
  p.temperature = 0.0f;
  // A zero increment turns off whisper.cpp's retries at higher temperatures, so a poor result
  // isn't decoded again and the time per run stays bounded.
  p.temperature_inc = 0.0f;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.no_context = true;
  p.suppress_blank = true;
  if (abort) {
    p.abort_callback = abort_requested;
    // The callback data is a plain void pointer, so const is cast away; abort_requested only reads
    // the flag.
    p.abort_callback_user_data = const_cast<std::atomic<bool>*>(abort);
  }
  int rc = wh().whisper_full_with_state(model.get(), state, p, audio.data(),
                                        static_cast<int>(audio.size()));
  if (rc != 0) {
    // The state is freed by hand on both ways out, so any new early return after its creation must
    // free it too.
    wh().whisper_free_state(state);
    return core::fail("whisper failed to transcribe the audio (code " + std::to_string(rc) + ")");
  }
  std::vector<Seg> segs;
  int n = wh().whisper_full_n_segments_from_state(state);
  for (int i = 0; i < n; ++i) {
    const char* text = wh().whisper_full_get_segment_text_from_state(state, i);
    if (!text) continue;
    std::string_view s = trim(text);
    // Drops segments wholly in brackets, such as "[BLANK_AUDIO]", which describe sound and aren't
    // speech.
    if ((s.starts_with('(') && s.ends_with(')')) || (s.starts_with('[') && s.ends_with(']')))
      continue;
    // Stores the untrimmed text, since its leading space is what separates segments when they are
    // joined. The copy is needed because the pointer belongs to the state freed below.
    segs.push_back({text, wh().whisper_full_get_segment_t1_from_state(state, i)});
  }
  wh().whisper_free_state(state);
  return segs;
}

std::string concat_segments(const std::vector<Seg>& segs) {
  std::string all;
  // No separator is added: spacing comes from the segments themselves, and only the outer ends are
  // trimmed.
  for (const auto& s : segs) all += s.text;
  return std::string(trim(all));
}

core::Result<std::string> transcribe(const Model& model, std::span<const float> audio,
                                     const std::optional<std::string>& language,
                                     const std::optional<std::string>& prompt) {
  // The null abort flag means this run can't be cut short, unlike the live loop's.
  return concat_segments(ZTRY(run_whisper_segments(model, audio, language, prompt, nullptr)));
}

Split split_segments(const std::vector<Seg>& segs, double seconds) {
  // A 10 s window has its cutoff at 9.0 s: segments ending at 4.0 and 8.5 are committed, and one
  // ending at 9.5 is tentative. A 30 s window cuts at 29.5. Under 1 s the cutoff is negative, so
  // nothing is committed.
  double cutoff = seconds > 20.0 ? seconds - 0.5 : seconds - 1.0;
  Split out;
  bool open = true;
  for (const auto& s : segs) {
    double end = static_cast<double>(s.end_cs) / 100.0;
    if (open && end <= cutoff) {
      out.committed += s.text;
      out.committed_end = end;
    } else {
      // Once one segment misses the cutoff, the later ones stay tentative whatever their end
      // times, so committed text is an unbroken start of the run.
      open = false;
      out.tentative += s.text;
    }
  }
  return out;
}

std::string remove_fillers(std::string_view text) {
  // Punctuation is ignored only at the ends of a word, so "Um," and "uh..." match while "um-hum"
  // doesn't. A word of punctuation alone is kept.
  auto is_filler = [](std::string_view w) {
    std::size_t a = w.find_first_not_of(kFillerPunctuation);
    if (a == std::string_view::npos) return false;
    std::size_t b = w.find_last_not_of(kFillerPunctuation);
    std::string_view core = w.substr(a, b - a + 1);
    return std::any_of(std::begin(kFillers), std::end(kFillers),
                       [&](std::string_view f) { return ascii_iequal(core, f); });
  };
  std::vector<std::string_view> ws = words(text);
  std::string out;
  for (std::string_view w : ws) {
    if (is_filler(w)) continue;
    if (!out.empty()) out += ' ';
    out += w;
  }
  // The capital is restored only when the opening word was removed: "Um, so it works." becomes "So
  // it works." Text made up of fillers alone stays empty.
  if (!ws.empty() && is_filler(ws.front()) && !out.empty()) {
    std::size_t len = 1;
    while (len < out.size() && (static_cast<unsigned char>(out[len]) & 0xC0) == 0x80) ++len;
    // Uppercases the whole first UTF-8 character, whose result may differ in length, hence replace
    // and not an overwrite in place. The returned string is allocated by GLib and must be freed.
    gchar* up = g_utf8_strup(out.data(), static_cast<gssize>(len));
    out.replace(0, len, up);
    g_free(up);
  }
  return out;
}

Transcriber whisper_transcriber(ModelHandle model) {
  // The closure holds its own share of the model, which therefore lives at least as long as any
  // copy of the transcriber.
  return [model = std::move(model)](
             std::span<const float> audio, const std::optional<std::string>& language,
             const std::optional<std::string>& prompt, const std::atomic<bool>* abort) {
    return run_whisper_segments(*model, audio, language, prompt, abort);
  };
}

}  // namespace zindo::desktop::voice
