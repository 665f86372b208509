/*
 * Stores dictation preferences as small text files, keeps running totals in a JSON file, and
 * downloads the selected speech model. Getters go back to disk on every call and fall back to a
 * default, while the setters for free-form values check or shorten them before writing. A download
 * takes its id from get_model, builds the path with model_path_for, streams the body into a
 * partial file and renames that into place after syncing it. The state kept in memory is small:
 * the download mutex, and the model host, which is read from the environment once per process.
 */
#include "desktop/audio/voice.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/http.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"
#include "desktop/audio/desktop_audio_capture.hpp"
#include "desktop/audio/pulse.hpp"
#include "desktop/commands.hpp"
#include "desktop/github.hpp"

namespace zindo::desktop::voice {

namespace fs = std::filesystem;

namespace {

// ---- text ----

// The byte length of the white-space character at the start (0 when none).
std::size_t white_prefix(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t pos = 0;
  // utf8_next moves pos past the character it decodes, so pos ends up as that character's length:
  // 1 for a plain space, 3 for U+3000. Bytes that do not decode count as non-white.
  auto c = core::utf8_next(s, pos);
  return c && core::is_white_space(*c) ? pos : 0;
}

// ---- files ----

fs::path setting_path(std::string_view key) {
  return core::paths::shared_data_dir() / ("voice_" + std::string(key));
}

// The whole file as UTF-8 text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  // An empty file sets the fail bit on s, which is not looked at, so it comes back as empty text
  // rather than as none.
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = s.str();
  if (!core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Folds a missing file, invalid UTF-8 and a blank file into one empty string, which is why the
// getters test just for empty. Trimming lets a hand-edited "1" followed by a newline still compare
// equal to "1".
std::string read_trimmed(std::string_view key) {
  auto t = read_text(setting_path(key));
  return t ? std::string(trim(*t)) : std::string();
}

core::Result<> ensure_data_dir() {
  std::error_code ec;
  // An existing directory is not an error here, so the setters can call this before every write.
  fs::create_directories(core::paths::shared_data_dir(), ec);
  if (ec) return core::fail(io_error_text(ec));
  return {};
}

core::Result<> write_setting(std::string_view key, std::string_view value) {
  ZTRY(ensure_data_dir());
  return write_whole_file(setting_path(key), value);
}

// set_model accepts these ids and no others, and size_mb also sets the largest download that is
// accepted, so a wrong size can make a good file fail. The default in get_model, "base.en", has to
// stay in this table.
constexpr ModelOption kModels[] = {
    {"tiny.en", "Tiny \u2014 fastest", 75},
    {"base.en", "Base \u2014 recommended", 148},
    {"small.en", "Small \u2014 most accurate", 488},
    {"large-v3-turbo-q5_0", "Turbo \u2014 multilingual", 574},
};

std::string allowed_ids() {
  std::string out;
  for (const auto& m : kModels) {
    if (!out.empty()) out += ", ";
    out += m.id;
  }
  return out;
}

// Tests the shape of an id, not its presence in kModels, so an unlisted id can pass. Dots are
// harmless because model_path_for puts the id between "ggml-" and ".bin", and a lone ".."
// therefore cannot become a parent directory. The GLib test ignores the locale and rejects bytes
// above 127.
bool plain_file_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return g_ascii_isalnum(c) || c == '.' || c == '_' || c == '-';
  });
}

}  // namespace

// Works backwards one character at a time, skipping UTF-8 continuation bytes (10xxxxxx) to find a
// lead byte. For "a" followed by U+3000, 4 bytes in all, the scan stops at 2, steps to the lead
// byte at 1, finds a white character of length 3 and leaves "a".
std::string_view trim_end(std::string_view s) {
  for (;;) {
    // Step back to the start of the last character.
    std::size_t at = s.size();
    while (at > 0 && (static_cast<unsigned char>(s[at - 1]) & 0xC0) == 0x80) --at;
    // Zero means the text is empty or consists of continuation bytes alone. There is no lead byte
    // to step onto, and the decrement below would wrap around.
    if (at == 0) {
      if (!s.empty() && white_prefix(s) == s.size()) return {};
      return s;
    }
    --at;
    // The white character has to reach exactly to the end. A space followed by a stray
    // continuation byte gives 1 against 2, so the text is kept as it is.
    if (white_prefix(s.substr(at)) != s.size() - at) return s;
    s.remove_suffix(s.size() - at);
  }
}

// The result is a view into the caller's text and must not outlive it. Text made up of white space
// alone becomes empty.
std::string_view trim(std::string_view s) {
  while (std::size_t n = white_prefix(s)) s.remove_prefix(n);
  return trim_end(s);
}

// start holds the offset of the word being read, or npos between words. In " hi you" it becomes 1,
// the space at 3 closes "hi", it becomes 4, and the check after the loop adds "you". The loop
// relies on utf8_next advancing pos even for bytes it cannot decode.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < s.size()) {
    std::size_t at = pos;
    auto c = core::utf8_next(s, pos);
    bool white = c && core::is_white_space(*c);
    if (white && start != std::string_view::npos) {
      out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!white && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// text[at] is the first byte left out; if it continues a character, the cut moves back to that
// character's start. Cutting "abcé" (5 bytes) to 4 finds the second byte of "é" at index 4, moves
// to 3 and returns "abc".
std::string cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t at = max_bytes;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return std::string(text.substr(0, at));
}

std::string_view source_name(InputSource s) {
  return s == InputSource::Desktop ? "desktop" : "microphone";
}

// record_stats writes this object to disk and get_stats looks up the same three keys, so a renamed
// key makes existing totals read as zero.
core::OrderedJson stats_json(const Stats& s) {
  core::OrderedJson j = core::OrderedJson::object();
  j["total_words"] = s.total_words;
  j["total_dictations"] = s.total_dictations;
  j["total_duration_secs"] = s.total_duration_secs;
  return j;
}

// ---- settings ----

bool get_enabled() {
  // Anything but "1" counts as off, so dictation is disabled until it has been switched on.
  // get_cleanup has the opposite default: it is on unless the file says "0".
  return read_trimmed("enabled") == "1";
}
core::Result<> set_enabled(bool enabled) {
  return write_setting("enabled", enabled ? "1" : "0");
}

bool get_cleanup() {
  return read_trimmed("cleanup") != "0";
}
core::Result<> set_cleanup(bool enabled) {
  return write_setting("cleanup", enabled ? "1" : "0");
}

std::string get_language() {
  std::string v = read_trimmed("language");
  return v.empty() ? "auto" : v;
}
core::Result<> set_language(std::string_view lang) {
  std::string_view t = trim(lang);
  // The length is passed in bytes because a view need not end in NUL. GLib allocates the result,
  // so it is copied into a string and then released with g_free, which accepts null.
  gchar* low = g_utf8_strdown(t.data(), static_cast<gssize>(t.size()));
  std::string lower = low ? low : std::string(t);
  g_free(low);
  // " EN " is stored as "en", while "eng" and an empty value are refused. Going back to the
  // default therefore means storing "auto".
  bool ok = lower == "auto" ||
            (lower.size() == 2 && g_ascii_islower(lower[0]) && g_ascii_islower(lower[1]));
  if (!ok)
    return core::fail(fmt::format("invalid language '{}': use 'auto' or a two-letter code", lower));
  return write_setting("language", lower);
}

// The stored id is not checked against the table here, so a hand-edited value can be unlisted.
// Callers that need a file go through model_path_for, which checks its characters.
std::string get_model() {
  std::string v = read_trimmed("model");
  return v.empty() ? "base.en" : v;
}
core::Result<> set_model(std::string_view id) {
  std::string_view t = trim(id);
  bool known = std::any_of(std::begin(kModels), std::end(kModels),
                           [&](const ModelOption& m) { return m.id == t; });
  if (!known) return core::fail(invalid_model_text(t));
  return write_setting("model", t);
}

std::string get_vocab() {
  // Read without trimming, unlike the other settings, so line breaks and outer spaces in the
  // vocabulary survive.
  auto t = read_text(setting_path("vocab"));
  return t ? *t : std::string();
}
core::Result<> set_vocab(std::string_view text) {
  ZTRY(ensure_data_dir());
  return write_whole_file(setting_path("vocab"), cut_utf8(text, kVocabLimit));
}

std::optional<std::string> get_input_device() {
  std::string v = read_trimmed("input_device");
  if (v.empty()) return std::nullopt;
  return v;
}
core::Result<> set_input_device(std::optional<std::string_view> name) {
  ZTRY(ensure_data_dir());
  std::string_view t = name ? trim(*name) : std::string_view();
  fs::path p = setting_path("input_device");
  // A missing or blank name clears the choice by deleting the file, after which get_input_device
  // returns none.
  if (t.empty()) {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link whose target is gone is still found and
    // removed. If the lookup fails, there is taken to be nothing to delete.
    if (::lstat(p.c_str(), &st) != 0) return {};
    if (::unlink(p.c_str()) != 0) return core::fail(io_error_text(errno));
    return {};
  }
  return write_whole_file(p, t);
}

core::Result<> set_input_source(InputSource source) {
  // Availability is checked when the choice is saved. get_input_source does not repeat the check,
  // so a stored "desktop" is returned even if capture has since become unavailable.
  if (source == InputSource::Desktop && !zindo_desktop_audio_available())
    return core::fail(std::string(kDesktopUnavailable));
  return write_setting("input_source", source_name(source));
}

InputSource get_input_source() {
  return read_trimmed("input_source") == "desktop" ? InputSource::Desktop : InputSource::Microphone;
}

// ---- statistics ----

fs::path stats_path() {
  return core::paths::shared_data_dir() / "voice_stats.json";
}

// The totals are taken together or not at all: one missing key or wrong type gives zeros for all
// three. The two counts must be unsigned integers, so -1 or 1.5 is rejected, while the seconds may
// be any number.
Stats get_stats() {
  auto text = read_text(stats_path());
  if (!text) return {};
  auto parsed = core::parse_json(*text);
  if (!parsed || !parsed->is_object()) return {};
  const core::Json& j = *parsed;
  auto words = j.find("total_words");
  auto count = j.find("total_dictations");
  auto secs = j.find("total_duration_secs");
  if (words == j.end() || count == j.end() || secs == j.end()) return {};
  if (!words->is_number_unsigned() || !count->is_number_unsigned() || !secs->is_number()) return {};
  return {words->get<std::uint64_t>(), count->get<std::uint64_t>(), secs->get<double>()};
}

void record_stats(std::uint64_t words, double seconds) {
  Stats s = get_stats();
  s.total_words += words;
  s.total_dictations += 1;
  s.total_duration_secs += seconds;
  if (!ensure_data_dir()) return;
  (void)write_whole_file(stats_path(), stats_json(s).dump(2));
}

std::vector<std::string> list_input_devices() {
  auto sources = audio::list_sources();
  if (!sources) {
    core::log::warn(kLogTarget, "voice: failed to list input devices: " + sources.error().message);
    return {};
  }
  std::vector<std::string> names;
  for (const auto& s : *sources)
    if (!s.is_monitor) names.push_back(s.description);
  return names;
}

// ---- models ----

std::span<const ModelOption> available_models() {
  return kModels;
}

core::OrderedJson models_json() {
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& m : kModels) {
    core::OrderedJson row = core::OrderedJson::object();
    row["id"] = m.id;
    row["label"] = m.label;
    row["size_mb"] = m.size_mb;
    out.push_back(std::move(row));
  }
  return out;
}

// The ids are listed by hand, so a model added to kModels counts as non-streaming until it is
// named here too.
bool model_supports_streaming(std::string_view id) {
  return id == "tiny.en" || id == "base.en";
}

std::string invalid_model_text(std::string_view id) {
  return fmt::format("invalid model id '{}'; allowed: {}", id, allowed_ids());
}

fs::path models_dir() {
  return core::paths::shared_data_dir() / "whisper-models";
}

core::Result<fs::path> model_path_for(std::string_view id) {
  if (!plain_file_id(id)) return core::fail(invalid_model_text(id));
  return models_dir() / ("ggml-" + std::string(id) + ".bin");
}

bool model_status() {
  auto p = model_path_for(get_model());
  std::error_code ec;
  return p && fs::is_regular_file(*p, ec);
}

namespace {

constexpr std::string_view kModelHub = "https://huggingface.co";
constexpr std::string_view kModelOwner = "ggerganov";

}  // namespace

std::string model_host_from(const char* value) {
  if (!value || !*value) return std::string(kModelHub);
  if (!github::is_loopback_url(value)) {
    core::log::warn(
        kLogTarget,
        "voice: ZINDO_VOICE_MODEL_HOST ignored: only a loopback address may replace the model hub");
    return std::string(kModelHub);
  }
  std::string h = value;
  while (h.ends_with('/')) h.pop_back();
  return h;
}

namespace {

// The static is set on first use, so later changes to the environment variable have no effect and
// a refused value is logged once.
std::string model_host() {
  static const std::string host = model_host_from(std::getenv("ZINDO_VOICE_MODEL_HOST"));
  return host;
}

// An fd of -1 means no open file. part_error records a local file failure separately, so that
// download_model can report it instead of the stream error it causes.
struct Download {
  int fd = -1;
  fs::path part;
  std::string part_error;
};

// Opens the ".part" file once the answer's status is known to be a success, so a refused
// request leaves no file behind.
bool open_part(Download& d) {
  // O_TRUNC drops bytes left by an earlier attempt, so a download starts over rather than
  // resuming. O_NOFOLLOW makes the open fail if the name is a symbolic link, and O_CLOEXEC keeps
  // the descriptor out of programs started meanwhile.
  d.fd = ::open(d.part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (d.fd < 0) {
    d.part_error = io_error_text(errno);
    return false;
  }
  return true;
}

// The catalogue's size of a model, in MB (rounded), and the largest file it allows: a quarter
// more than the rounded figure.
std::uint32_t catalogue_mb(std::string_view id) {
  for (const auto& m : kModels)
    if (m.id == id) return m.size_mb;
  // Used for an id that is not in the table, which a hand-edited setting can produce; it gives a
  // cap of 1,250,000,000 bytes.
  return 1000;
}
std::uint64_t size_cap(std::string_view id) {
  // For base.en, 148 MB gives 185,000,000 bytes. The widening comes first because 1000 * 1,000,000
  // * 5 does not fit in 32 bits.
  return std::uint64_t{catalogue_mb(id)} * 1'000'000 * 5 / 4;
}

// Held for the whole of download_model, since two runs for one model would write to the same
// partial file. It is taken with try_to_lock, so a second caller gets an error at once instead of
// waiting.
std::mutex g_download_mu;

}  // namespace

std::string model_url(std::string_view file_name) {
  return fmt::format("{}/{}/whisper.cpp/resolve/main/{}", model_host(), kModelOwner, file_name);
}

core::Result<> download_model(const std::function<void(const Progress&)>& progress) {
  std::unique_lock busy(g_download_mu, std::try_to_lock);
  if (!busy.owns_lock()) return core::fail("A model download is already running.");
  // Read once, so changing the selected model during a download does not affect the file being
  // fetched.
  std::string id = get_model();
  fs::path target = ZTRY(model_path_for(id));
  std::error_code ec;
  fs::create_directories(models_dir(), ec);
  if (ec) return core::fail(io_error_text(ec));
  std::string file = "ggml-" + id + ".bin";
  std::string url = model_url(file);
  Download d;
  d.part = models_dir() / (file + ".part");
  core::http::Request request;
  request.url = url;
  // The hub answers with a redirect to its file store: followed, on https only (or on the
  // loopback test server's http).
  core::http::Options options;
  options.allow_plain_http = github::is_loopback_url(url);
  options.max_bytes = size_cap(id);
  options.stall_timeout = std::chrono::seconds(60);
  options.stall_bytes = 64 * 1024;
  Progress at;
  auto sink = [&](const core::http::Head& head, std::string_view chunk) -> core::Result<> {
    // Returning success discards the body of an error answer and lets the stream finish, leaving
    // the status to be turned into a message afterwards.
    if (head.status < 200 || head.status > 299) return {};  // reported once it is over
    if (d.fd < 0) {
      // total stays 0 when the server announces no length, so a progress callback has to treat 0
      // as unknown.
      at.total = head.length.value_or(0);
      if (!open_part(d)) return core::fail(d.part_error);
    }
    std::size_t done = 0;
    // write may accept fewer bytes than it was given, so the loop continues from done. A call
    // interrupted by a signal is simply repeated.
    while (done < chunk.size()) {
      ssize_t w = ::write(d.fd, chunk.data() + done, chunk.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        d.part_error = io_error_text(errno);
        return core::fail(d.part_error);
      }
      done += static_cast<std::size_t>(w);
    }
    at.downloaded += chunk.size();
    if (progress) progress(at);
    return {};
  };
  auto got = core::http::stream(request, options, sink);
  // A failed transfer can still carry an HTTP status, and that code is what gets reported. Setting
  // it to 0 skips the HTTP message and leaves the failure to the checks further down.
  long status = got ? got->status : got.error().status;
  // A redirect that was refused or looped is not the file's answer.
  if (!got && (got.error().kind == core::http::Failure::Refused ||
               got.error().kind == core::http::Failure::Redirects))
    status = 0;
  // Can be called repeatedly, because fd is reset before the result is examined and a descriptor
  // must not be closed twice. The result matters: some file systems report a delayed write error
  // at close.
  auto close_part = [&]() -> core::Result<> {
    if (d.fd < 0) return {};
    int r = ::close(d.fd);
    d.fd = -1;
    if (r != 0) return core::fail(io_error_text(errno));
    return {};
  };
  if (status != 0 && (status < 200 || status > 299))
    return core::fail(
        fmt::format("model download failed: HTTP {} {}", status, github::reason_phrase(status)));
  // Checked before the stream's own error, so that a full disk, for example, is reported as such
  // and not as a failed transfer.
  if (!d.part_error.empty()) {
    (void)close_part();
    return core::fail(d.part_error);
  }
  if (!got) {
    (void)close_part();
    if (got.error().kind == core::http::Failure::TooLarge) {
      fs::remove(d.part, ec);  // not the model: nothing in it is worth keeping
      return core::fail(fmt::format(
          "model download failed: the file is far larger than the {} MB the catalogue gives for {}",
          catalogue_mb(id), id));
    }
    return core::fail(got.error().brief());
  }
  if (d.fd < 0 && !open_part(d)) return core::fail(d.part_error);  // an empty body
  // The data is synced before the rename so that a crash cannot leave the final name pointing at
  // unwritten contents. errno is saved first because closing may overwrite it.
  if (::fsync(d.fd) != 0) {
    int err = errno;
    (void)close_part();
    return core::fail(io_error_text(err));
  }
  ZTRY(close_part());
  // Both names are in the same folder, so the rename replaces the target in one step: model_status
  // sees the old state or the finished file, not a partial one.
  fs::rename(d.part, target, ec);
  if (ec) return core::fail(io_error_text(ec));
  return {};
}

}  // namespace zindo::desktop::voice
