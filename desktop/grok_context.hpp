// What the context meters know of Grok's session logs: finding a session's updates.jsonl,
// whether a session exists, the last completed turn of a log, and the context window of a
// model. Also the text helpers both context meters share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zindo::desktop::grok_context {

// $GROK_HOME/sessions when GROK_HOME is set, else ~/.grok/sessions.
std::filesystem::path sessions_root();

std::optional<std::filesystem::path> find_transcript(std::string_view session_id);
// True when the session's log is found and is not empty.
bool session_exists(std::string_view session_id);

struct Turn {
  std::uint64_t used = 0;
  std::string model;
};
// The last completed turn of a log's text, or nothing.
std::optional<Turn> last_turn(std::string_view text);

// The context window in tokens of `model` that carried `used` tokens.
std::uint64_t window_for(std::string_view model, std::uint64_t used);

// ---- shared helpers ----

// The first `n` Unicode scalar values of valid UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t n);
// Calls `f` on each line from the last to the first, without its LF and a CR before it;
// stops when `f` returns false.
template <class F>
void lines_backwards(std::string_view text, F&& f) {
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  while (true) {
    std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!f(line)) return;
    if (nl == std::string_view::npos) return;
    end = nl;
  }
}

}  // namespace zindo::desktop::grok_context
