// Agent status from terminal output. A detector recognises the screen of one agent program
// by fixed glyphs and phrases; the pane output loop feeds it every complete line, the
// unfinished last line, every whole batch, what the terminal shows after the batch, and
// finally the exit code. An empty answer means the input says nothing and the current
// status stays. A status marker line such as {"status":"blocked"} wins for every agent
// kind. Detectors keep no state between calls; the screen is the caller's (status_tracker).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "core/types.hpp"

namespace zindo::core::status {

using types::AgentStatus;
class Screen;

// What a terminal shows, as detectors read it: every row normalised (normalize_for_match;
// blank rows empty), top to bottom, and the window title and agent state the program
// announced (see status_screen).
struct ScreenText {
  std::vector<std::string> rows;
  std::string title;
  std::string agent_state;
};

// Brings `text` up to date with the rows written since the screen's last `clear_dirty`, and
// clears them; true when anything a detector reads changed.
bool refresh_screen_text(ScreenText& text, Screen& screen);

// Which lines of a batch a detector's line rules can answer for, found once for the whole
// batch: when not `all`, a line whose first byte after ASCII white space is an ASCII byte
// outside `leads` (or that has no such byte) gets no answer, and need not be asked.
struct LineLeads {
  bool all = true;
  std::array<bool, 128> leads{};

  static LineLeads of(std::string_view bytes) {
    LineLeads l;
    l.all = false;
    for (char b : bytes) l.leads[static_cast<unsigned char>(b) & 0x7f] = true;
    return l;
  }
  bool may_answer(std::string_view line) const {
    if (all) return true;
    for (char ch : line) {
      const auto b = static_cast<unsigned char>(ch);
      if (!is_ascii_white_space(b)) return b >= 0x80 || leads[b];
    }
    return false;
  }
};

class StatusDetector {
 public:
  virtual ~StatusDetector() = default;
  virtual std::optional<AgentStatus> detect_line(std::string_view) const { return std::nullopt; }
  // The lines of `batch` that detect_line may answer for (all of them unless a detector
  // knows better).
  virtual LineLeads line_leads(std::string_view) const { return {}; }
  virtual std::optional<AgentStatus> detect_batch(std::string_view) const { return std::nullopt; }
  // What the screen shows as a whole; none when it shows nothing this detector knows.
  virtual std::optional<AgentStatus> detect_screen(const ScreenText&) const { return std::nullopt; }
  // Whether detect_screen can answer; the screen is modelled only for those that read it.
  virtual bool reads_screen() const { return false; }
  // Done for 0, failed for any other code.
  virtual AgentStatus detect_exit(int32_t code) const {
    return code == 0 ? AgentStatus::Done : AgentStatus::Failed;
  }
};

// Plain shells: a prompt line ending in '#', '$' or '%'.
class ShellDetector : public StatusDetector {
 public:
  std::optional<AgentStatus> detect_line(std::string_view line) const override;
};

class ClaudeCodeDetector : public StatusDetector {
 public:
  std::optional<AgentStatus> detect_line(std::string_view line) const override;
  LineLeads line_leads(std::string_view batch) const override;
  std::optional<AgentStatus> detect_batch(std::string_view batch) const override;
  // Its question ("Do you want to proceed?"), then the working footer or spinner line, then
  // its prompt footer.
  std::optional<AgentStatus> detect_screen(const ScreenText& screen) const override;
  bool reads_screen() const override { return true; }
};

// Codex shows its approval question and its working and idle footers; it also states its
// own status (OSC 7501 "state=working:app=codex" and so on) and spins a Braille glyph in
// its window title while it works, which count where the screen shows none of its marks.
class CodexDetector : public ShellDetector {
 public:
  std::optional<AgentStatus> detect_batch(std::string_view batch) const override;
  std::optional<AgentStatus> detect_screen(const ScreenText& screen) const override;
  bool reads_screen() const override { return true; }
};

// pi draws "⠋ Working..." with a Braille spinner above its editor while it works.
class PiDetector : public ShellDetector {
 public:
  std::optional<AgentStatus> detect_screen(const ScreenText& screen) const override;
  bool reads_screen() const override { return true; }
};

class GrokDetector : public StatusDetector {
 public:
  std::optional<AgentStatus> detect_batch(std::string_view batch) const override;
};

class OpencodeDetector : public StatusDetector {
 public:
  std::optional<AgentStatus> detect_line(std::string_view line) const override;
  std::optional<AgentStatus> detect_batch(std::string_view batch) const override;
  // Its permission dialog, then "esc interrupt", then its "ctrl+p commands" footer.
  std::optional<AgentStatus> detect_screen(const ScreenText& screen) const override;
  bool reads_screen() const override { return true; }
};

// The marker line first, then the wrapped detector. Its line leads include the marker's.
class SentinelDetector : public StatusDetector {
 public:
  explicit SentinelDetector(std::unique_ptr<StatusDetector> inner) : inner_(std::move(inner)) {}
  std::optional<AgentStatus> detect_line(std::string_view line) const override;
  LineLeads line_leads(std::string_view batch) const override;
  std::optional<AgentStatus> detect_batch(std::string_view batch) const override;
  std::optional<AgentStatus> detect_screen(const ScreenText& screen) const override;
  bool reads_screen() const override;
  AgentStatus detect_exit(int32_t code) const override;

 private:
  std::unique_ptr<StatusDetector> inner_;
};

// A SentinelDetector around the detector of the agent kind (exact, case-sensitive).
std::unique_ptr<StatusDetector> detector_for(std::string_view kind);

// The status a marker line names, e.g. {"status":"done"} or {status:working}; none when
// the line is no marker.
std::optional<AgentStatus> marker_status(std::string_view line);

// Drops escape sequences and collapses white space to single blanks, trimming both ends.
std::string normalize_for_match(std::string_view text);
// Whether normalize_for_match(text) contains `phrase` (itself normalised), found without
// building the normalised text.
bool contains_normalized(std::string_view text, std::string_view phrase);
// "esc interrupt" or "esc to interrupt" in the normalised text.
bool has_interrupt_hint(std::string_view text);

}  // namespace zindo::core::status
