#include "core/status.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/status_screen.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"

namespace zindo::core::status {
namespace {

constexpr char32_t kEsc = 0x1b;

constexpr char32_t kBel = 0x07;
constexpr char32_t kInvalid = 0xfffd;  // a byte that is not UTF-8 counts as one character

// One character of the text and where its bytes are.
struct Char {
  char32_t cp;
  size_t begin;
  size_t end;
};

inline Char char_at(std::string_view s, size_t pos) {
  unsigned char b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) return {b, pos, pos + 1};  // most terminal output is ASCII
  size_t next = pos;
  auto cp = utf8_next(s, next);
  return {cp.value_or(kInvalid), pos, next};
}

std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

bool contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

bool is_spinner(char32_t c) {
  static constexpr std::array<char32_t, 16> kSpinners = {
      0x280b, 0x2819, 0x2839, 0x2838, 0x283c, 0x2834, 0x2826, 0x2827,
      0x2807, 0x280f, 0x2722, 0x2733, 0x2736, 0x273b, 0x273d, 0x2217};
  return std::find(kSpinners.begin(), kSpinners.end(), c) != kSpinners.end();
}

// The first spinner glyph outside operating-system-command sequences (window titles).
// The next place, from a position that only moves forward, of either of two bytes; each byte
// is looked up with memchr once per place it occurs.
class NextOfTwo {
 public:
  NextOfTwo(std::string_view s, char a, char b)
      : s_(s),
        a_(a),
        b_(b),
        at_a_(std::min(s.find(a), s.size())),
        at_b_(std::min(s.find(b), s.size())) {}
  // The first position at or after `i` holding either byte, or the text's size.
  size_t from(size_t i) {
    if (at_a_ < i) at_a_ = std::min(s_.find(a_, i), s_.size());
    if (at_b_ < i) at_b_ = std::min(s_.find(b_, i), s_.size());
    return std::min(at_a_, at_b_);
  }

 private:
  std::string_view s_;
  char a_, b_;
  size_t at_a_, at_b_;
};

bool has_spinner_outside_osc(std::string_view s) {
  size_t i = 0;
  NextOfTwo stops(s, '\x1b', '\xe2');
  auto peek = [&](size_t at) -> std::optional<Char> {
    if (at >= s.size()) return std::nullopt;
    return char_at(s, at);
  };
  while (i < s.size()) {
    // Only an escape or a character led by 0xe2 can matter: every spinner glyph is one of
    // those, and no such byte is ever part of the character before it.
    i = stops.from(i);
    if (i == s.size()) break;
    Char c = char_at(s, i);
    i = c.end;
    if (c.cp == kEsc) {
      auto next = peek(i);
      if (!next || next->cp != U']') continue;  // the ESC alone is skipped
      i = next->end;
      // Inside the sequence, up to BEL or ESC "\".
      while (i < s.size()) {
        Char o = char_at(s, i);
        i = o.end;
        if (o.cp == kBel) break;
        if (o.cp != kEsc) continue;
        auto after = peek(i);
        if (!after) break;
        if (after->cp == U'\\') {
          i = after->end;
          break;
        }
        if (after->cp == kEsc || after->cp == kBel) continue;  // handled on the next round
        i = after->end;
      }
      continue;
    }
    if (is_spinner(c.cp)) return true;
  }
  return false;
}

constexpr std::string_view kDoDifferently = "tell Claude what to do differently";

// The ten Braille frames that Codex and pi spin.
bool is_braille_spinner(char32_t c) {
  static constexpr std::array<char32_t, 10> kFrames = {0x280b, 0x2819, 0x2839, 0x2838, 0x283c,
                                                       0x2834, 0x2826, 0x2827, 0x2807, 0x280f};
  return std::find(kFrames.begin(), kFrames.end(), c) != kFrames.end();
}

bool starts_with_braille_spinner(std::string_view t) {
  return !t.empty() && is_braille_spinner(char_at(t, 0).cp);
}

// The idle prompts of Claude Code's line rules, on a normalised row.
bool claude_prompt_row(std::string_view r) {
  return r == ">" || (r.starts_with("? ") && contains(r, "\u00b7")) || r == "Human:" ||
         (r.size() > 6 && r.starts_with("Human: "));
}

bool any_row(const std::vector<std::string>& rows, std::string_view phrase) {
  return std::any_of(rows.begin(), rows.end(),
                     [&](const std::string& r) { return contains(r, phrase); });
}

// Codex's own statement, "state=<s>[:app=codex][:kind=<k>]".
std::optional<AgentStatus> codex_state(std::string_view payload) {
  std::string_view state;
  std::string_view kind;
  while (!payload.empty()) {
    const size_t colon = payload.find(':');
    std::string_view field = payload.substr(0, colon);
    if (field.starts_with("state=")) state = field.substr(6);
    if (field.starts_with("kind=")) kind = field.substr(5);
    if (colon == std::string_view::npos) break;
    payload.remove_prefix(colon + 1);
  }
  if (state == "working") return AgentStatus::Working;
  // A finished turn leaves Codex at its prompt.
  if (state == "idle" || state == "done") return AgentStatus::Idle;
  if (state == "blocked")
    return kind == "permission" || kind == "approval" ? AgentStatus::AwaitingInput
                                                      : AgentStatus::Blocked;
  return std::nullopt;  // "clear" and the unknown
}

// Where the text goes on after the escape that ends at `i`: past a whole control sequence
// ("ESC [" up to its final byte), or at `i` for a lone escape.
size_t after_escape(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] != '[') return i;
  ++i;
  // No byte of a character beyond ASCII lies in the final range, so bytes will do.
  while (i < s.size()) {
    const auto f = static_cast<unsigned char>(s[i++]);
    if (f >= 0x40 && f <= 0x7e) break;
  }
  return i;
}

}  // namespace

namespace {

// Reads text the way normalize_for_match gives it: each step yields the next character that
// is kept, and whether a blank goes before it.
struct NormalizedReader {
  std::string_view s;
  size_t i = 0;
  bool emitted = false;  // a character was kept already: later white space is a blank
  bool pending = false;  // white space seen since the last kept character

  bool next(Char& c, bool& blank) {
    while (i < s.size()) {
      c = char_at(s, i);
      i = c.end;
      if (c.cp == kEsc) {
        i = after_escape(s, i);
        continue;
      }
      if (c.cp < 0x80 ? is_ascii_white_space(c.cp) : is_white_space(c.cp)) {
        pending = pending || emitted;
        continue;
      }
      blank = pending;
      pending = false;
      emitted = true;
      return true;
    }
    return false;
  }
};

}  // namespace

std::string normalize_for_match(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  NormalizedReader r{s};
  Char c{};
  bool blank = false;
  while (r.next(c, blank)) {
    if (blank) out.push_back(' ');
    out.append(s.data() + c.begin, c.end - c.begin);
  }
  return out;
}

bool contains_normalized(std::string_view s, std::string_view phrase) {
  if (phrase.empty()) return true;
  // Normalising only drops and collapses: every other byte of the phrase is a byte of the
  // text. One of them, a capital when there is one, is looked for first.
  char rare = phrase.back();
  for (char b : phrase)
    if (b >= 'A' && b <= 'Z') rare = b;
  if (rare != ' ' && s.find(rare) == std::string_view::npos) return false;
  // Where the text has no escape, normalising only turns runs of white space into one blank,
  // and copies every other character's bytes as they are: the phrase's longest run of plain
  // ASCII bytes other than white space is then in the text itself, or the phrase is not.
  // Most lines of output fail here, for the cost of two plain searches.
  if (s.find('\x1b') == std::string_view::npos) {
    std::string_view run;
    for (size_t at = 0; at < phrase.size();) {
      size_t end = at;
      while (end < phrase.size()) {
        const auto b = static_cast<unsigned char>(phrase[end]);
        if (b >= 0x80 || is_ascii_white_space(b)) break;
        ++end;
      }
      if (end - at > run.size()) run = phrase.substr(at, end - at);
      at = end + 1;
    }
    if (run.size() > 1 && s.find(run) == std::string_view::npos) return false;
  }
  // A Knuth-Morris-Pratt search over the bytes normalize_for_match would give, made as they
  // are read: no copy, and most bytes passed over without decoding.
  std::array<size_t, 64> small{};
  std::vector<size_t> large;
  size_t* fail = small.data();
  if (phrase.size() > small.size()) {
    large.assign(phrase.size(), 0);
    fail = large.data();
  }
  fail[0] = 0;
  for (size_t q = 1, k = 0; q < phrase.size(); ++q) {
    while (k > 0 && phrase[q] != phrase[k]) k = fail[k - 1];
    if (phrase[q] == phrase[k]) ++k;
    fail[q] = k;
  }
  size_t k = 0;  // bytes of the phrase matched so far
  auto step = [&](char b) {
    while (k > 0 && phrase[k] != b) k = fail[k - 1];
    if (phrase[k] == b) ++k;
    return k == phrase.size();
  };
  // While nothing is matched, whatever comes before the phrase's first byte cannot change
  // that (a blank it collapses to included), so such bytes are skipped in bulk; an escape
  // stops the skip, since what it hides must stay hidden.
  const char first = phrase.front();
  const bool skip = static_cast<unsigned char>(first) < 0x80 && first != '\x1b' &&
                    !is_ascii_white_space(static_cast<unsigned char>(first));
  NormalizedReader r{s};
  NextOfTwo stops(s, first, '\x1b');
  Char c{};
  bool blank = false;
  for (;;) {
    if (k == 0 && skip) {
      const size_t from = r.i;
      r.i = stops.from(r.i);
      if (r.i == s.size()) return false;
      if (r.i != from) {
        r.emitted = true;
        r.pending = false;
      }
    }
    if (!r.next(c, blank)) return false;
    if (blank && step(' ')) return true;
    for (size_t b = c.begin; b < c.end; ++b)
      if (step(s[b])) return true;
  }
}

bool has_interrupt_hint(std::string_view text) {
  return contains_normalized(text, "esc interrupt") ||
         contains_normalized(text, "esc to interrupt");
}

std::optional<AgentStatus> ShellDetector::detect_line(std::string_view line) const {
  std::string_view t = trim_white_space(line);
  if (!t.empty() && (t.back() == '#' || t.back() == '$' || t.back() == '%'))
    return AgentStatus::Idle;
  return std::nullopt;
}

std::optional<AgentStatus> ClaudeCodeDetector::detect_line(std::string_view line) const {
  std::string_view t = trim_white_space(line);
  if (!t.empty() && is_spinner(char_at(t, 0).cp)) return AgentStatus::Working;
  if (t == ">") return AgentStatus::Idle;
  if (t.size() >= 2 && t.starts_with("? ") && contains(t, "\u00b7")) return AgentStatus::Idle;
  if (t == "Human:" || (t.size() > 6 && t.starts_with("Human: "))) return AgentStatus::Idle;
  if (contains(t, "Press Enter") || contains(t, "press enter")) return AgentStatus::AwaitingInput;
  if (contains_normalized(t, kDoDifferently)) return AgentStatus::AwaitingInput;
  if (t.starts_with("\u2713") || t == "Done" || t.starts_with("Done ")) return AgentStatus::Done;
  return std::nullopt;
}

LineLeads ClaudeCodeDetector::line_leads(std::string_view batch) const {
  // The rules that look inside a line need a byte of their phrase (the capital of "tell
  // Claude..." or all of "press enter"); without one, only the
  // rules on a line's first character can answer: the prompts and "Done" here, the spinners
  // and the check mark beyond ASCII.
  if (batch.find('C') != std::string_view::npos || contains(batch, "Press Enter") ||
      contains(batch, "press enter"))
    return {};
  return LineLeads::of(">?HD");
}

std::optional<AgentStatus> ClaudeCodeDetector::detect_batch(std::string_view batch) const {
  if (contains_normalized(batch, kDoDifferently)) return AgentStatus::AwaitingInput;
  if (contains(batch, "for shortcuts")) return AgentStatus::Idle;
  if (has_spinner_outside_osc(batch)) return AgentStatus::Working;
  return std::nullopt;
}

std::optional<AgentStatus> ClaudeCodeDetector::detect_screen(const ScreenText& screen) const {
  const auto& rows = screen.rows;
  for (const auto& r : rows)
    if ((r.starts_with("Do you want to") && r.ends_with("?")) || contains(r, kDoDifferently) ||
        contains(r, "Press Enter") || contains(r, "press enter"))
      return AgentStatus::AwaitingInput;
  for (const auto& r : rows) {
    if (r.empty()) continue;
    if (contains(r, "esc to interrupt")) return AgentStatus::Working;
    // The live spinner line, "✶ Calculating… (3s · ↓ 7 tokens)"; the line left when a turn
    // ends ("✻ Worked for 9s") has no ellipsis.
    if (is_spinner(char_at(r, 0).cp) && contains(r, "\u2026")) return AgentStatus::Working;
  }
  for (const auto& r : rows)
    if (contains(r, "for shortcuts") || claude_prompt_row(r)) return AgentStatus::Idle;
  return std::nullopt;
}

std::optional<AgentStatus> CodexDetector::detect_batch(std::string_view batch) const {
  // The last statement of the batch counts; a spinning title means work.
  std::optional<AgentStatus> stated;
  bool spinning = false;
  for (size_t at = batch.find("\x1b]"); at != std::string_view::npos;
       at = batch.find("\x1b]", at + 2)) {
    std::string_view rest = batch.substr(at + 2);
    const size_t end = rest.find_first_of("\x07\x1b");
    if (end == std::string_view::npos) break;
    std::string_view osc = rest.substr(0, end);
    if (osc.starts_with("7501;")) {
      if (auto s = codex_state(osc.substr(5))) stated = s;
    } else if (osc.starts_with("0;") || osc.starts_with("2;")) {
      spinning = starts_with_braille_spinner(osc.substr(2));
    }
  }
  if (stated) return stated;
  if (spinning) return AgentStatus::Working;
  return std::nullopt;
}

std::optional<AgentStatus> CodexDetector::detect_screen(const ScreenText& screen) const {
  // What the person sees comes first; Codex's own statement, a little ahead of its screen,
  // decides where the screen shows none of its marks (a pane too small for its footer).
  const auto& rows = screen.rows;
  if (any_row(rows, "Would you like to run") || any_row(rows, "Press enter to confirm"))
    return AgentStatus::AwaitingInput;
  if (any_row(rows, "esc to interrupt")) return AgentStatus::Working;
  if (any_row(rows, "for shortcuts")) return AgentStatus::Idle;
  if (auto s = codex_state(screen.agent_state)) return s;
  const std::string& title = screen.title;
  if (title.starts_with("[ ! ] Action Required") || title.starts_with("[ . ] Action Required"))
    return AgentStatus::AwaitingInput;
  if (starts_with_braille_spinner(title)) return AgentStatus::Working;
  return std::nullopt;
}

std::optional<AgentStatus> PiDetector::detect_screen(const ScreenText& screen) const {
  const auto& rows = screen.rows;
  bool editor = false;
  for (const auto& r : rows) {
    if (starts_with_braille_spinner(r) && contains(r, "Working")) return AgentStatus::Working;
    // The rules above and below its editor.
    if (r.starts_with("\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"))
      editor = true;
  }
  if (editor) return AgentStatus::Idle;
  return std::nullopt;
}

std::optional<AgentStatus> GrokDetector::detect_batch(std::string_view batch) const {
  if (contains_normalized(batch, "Shift+Tab:mod")) return AgentStatus::Idle;
  if (contains_normalized(batch, "Esc:cancel")) return AgentStatus::Working;
  return std::nullopt;
}

std::optional<AgentStatus> OpencodeDetector::detect_line(std::string_view line) const {
  std::string_view t = trim_white_space(line);
  if (has_interrupt_hint(t)) return AgentStatus::Working;
  if (t == "\u203a" || t.starts_with("\u203a ")) return AgentStatus::Idle;
  return std::nullopt;
}

std::optional<AgentStatus> OpencodeDetector::detect_batch(std::string_view batch) const {
  if (has_interrupt_hint(batch)) return AgentStatus::Working;
  return std::nullopt;
}

std::optional<AgentStatus> OpencodeDetector::detect_screen(const ScreenText& screen) const {
  const auto& rows = screen.rows;
  if (any_row(rows, "Permission required") &&
      (any_row(rows, "Allow once") || any_row(rows, "Reject")))
    return AgentStatus::AwaitingInput;
  for (const auto& r : rows)  // already normalised
    if (contains(r, "esc interrupt") || contains(r, "esc to interrupt"))
      return AgentStatus::Working;
  for (const auto& r : rows)
    if (contains(r, "ctrl+p commands") || r == "\u203a" || r.starts_with("\u203a "))
      return AgentStatus::Idle;
  return std::nullopt;
}

bool refresh_screen_text(ScreenText& text, Screen& screen) {
  bool changed = false;
  text.rows.resize(static_cast<size_t>(screen.rows()));
  for (int r = 0; r < screen.rows(); ++r) {
    if (!screen.row_dirty(r)) continue;
    std::string n = normalize_for_match(screen.row_text(r));
    auto& row = text.rows[static_cast<size_t>(r)];
    if (n != row) {
      row = std::move(n);
      changed = true;
    }
  }
  screen.clear_dirty();
  if (text.title != screen.title()) {
    text.title = screen.title();
    changed = true;
  }
  if (text.agent_state != screen.agent_state()) {
    text.agent_state = screen.agent_state();
    changed = true;
  }
  return changed;
}

std::optional<AgentStatus> marker_status(std::string_view line) {
  if (line.find('{') == std::string_view::npos) return std::nullopt;  // most lines
  std::string_view t = trim_white_space(line);
  if (t.starts_with('{')) {
    while (t.starts_with('{')) t.remove_prefix(1);
    while (t.ends_with('}')) t.remove_suffix(1);
    std::string_view rest = trim_white_space(t);
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      if (size_t colon = part.find(':'); colon != std::string_view::npos) {
        std::string_view key = trim_quotes(trim_white_space(part.substr(0, colon)));
        std::string_view value = trim_quotes(trim_white_space(part.substr(colon + 1)));
        if (key == "status" &&
            (value == "idle" || value == "working" || value == "awaiting_input" ||
             value == "blocked" || value == "done" || value == "failed"))
          return types::agent_status_from_str(value);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return std::nullopt;
}

std::optional<AgentStatus> SentinelDetector::detect_line(std::string_view line) const {
  if (auto marker = marker_status(line)) return marker;
  return inner_->detect_line(line);
}

LineLeads SentinelDetector::line_leads(std::string_view batch) const {
  LineLeads l = inner_->line_leads(batch);
  l.leads['{'] = true;  // a marker line begins with its brace
  return l;
}

std::optional<AgentStatus> SentinelDetector::detect_screen(const ScreenText& screen) const {
  return inner_->detect_screen(screen);
}

bool SentinelDetector::reads_screen() const {
  return inner_->reads_screen();
}

std::optional<AgentStatus> SentinelDetector::detect_batch(std::string_view batch) const {
  return inner_->detect_batch(batch);
}

AgentStatus SentinelDetector::detect_exit(int32_t code) const {
  return inner_->detect_exit(code);
}

std::unique_ptr<StatusDetector> detector_for(std::string_view kind) {
  std::unique_ptr<StatusDetector> inner;
  if (kind == "claude" || kind == "claude-code") {
    inner = std::make_unique<ClaudeCodeDetector>();
  } else if (kind == "grok" || kind == "grok-build") {
    inner = std::make_unique<GrokDetector>();
  } else if (kind == "opencode") {
    inner = std::make_unique<OpencodeDetector>();
  } else if (kind == "codex") {
    inner = std::make_unique<CodexDetector>();
  } else if (kind == "pi") {
    inner = std::make_unique<PiDetector>();
  } else {
    inner = std::make_unique<ShellDetector>();
  }
  return std::make_unique<SentinelDetector>(std::move(inner));
}

}  // namespace zindo::core::status
