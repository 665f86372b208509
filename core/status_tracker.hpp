// The status of one pane from its output, the way the pane output loop keeps it: every
// batch goes to the line detector (complete lines, then the unfinished last line, kept and
// grown by the next batch up to 4096 bytes plus one character), to the batch detector and
// to a screen model of the terminal, which the detector reads after the batch.
//
// The screen's verdict is what the terminal shows, so where it has one it stands for the
// whole batch: it is reported when it changes, and the line and batch results of that batch
// are passed over, except marker lines. Where the screen says nothing, the line and batch
// results are reported as they arise. A screen that stops showing work is believed once its
// new verdict has stood for `kSettle`: an agent that repaints its state before its footer
// flickers from working to idle and back for a few tens of milliseconds, and a verdict that
// reverts within that window is never reported. The owner asks `settle` at `settle_due` when
// no batch comes.
//
// The idle rule: 3 whole seconds after the last working result, a pane still working turns
// idle, unless its screen still shows work. Times are passed in, so the rule can be replayed.
//
// A size change makes agents redraw everything they show, finished turns' spinner glyphs
// included: for a second after one, the line and batch rules' working results are passed
// over (they only keep a recent working mark fresh); the screen and marker lines still speak.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.hpp"
#include "core/status_screen.hpp"

namespace zindo::core::status {

class Tracker {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kLineMax = 4096;
  static constexpr auto kIdleAfter = std::chrono::seconds(3);
  static constexpr auto kRedrawFor = std::chrono::seconds(1);
  static constexpr auto kSettle = std::chrono::milliseconds(100);

  explicit Tracker(std::string_view kind, int rows = 24, int cols = 80);

  // The results of one batch, in the order they are to be applied. A working result sets
  // the working mark to `now`.
  std::vector<AgentStatus> feed(std::string_view bytes, Clock::time_point now = Clock::now());
  // The idle rule at a timer tick, given the pane's current status: idle when it is due.
  std::optional<AgentStatus> tick(Clock::time_point now, AgentStatus current);
  // The screen's new verdict once it has stood for `kSettle`; none before, or when none waits.
  std::optional<AgentStatus> settle(Clock::time_point now);
  // When a waiting verdict is to be settled.
  std::optional<Clock::time_point> settle_due() const;
  // The screen's verdict as reported; none while the screen shows nothing known.
  std::optional<AgentStatus> screen_verdict() const { return reported_; }
  // A new size starts a redraw, which the next batch's time dates.
  void resize(int rows, int cols);

  AgentStatus exit_status(std::int32_t code) const { return detector_->detect_exit(code); }
  const std::string& line() const { return line_; }
  const Screen& screen() const { return screen_; }

 private:
  void append_capped(std::string_view text);

  std::unique_ptr<StatusDetector> detector_;
  Screen screen_;
  ScreenText text_;
  std::string line_;
  std::string carry_;                    // the start of a character whose rest has not arrived
  std::optional<AgentStatus> verdict_;   // the screen's, after the last batch
  std::optional<AgentStatus> reported_;  // the screen's, as last reported
  std::optional<Clock::time_point> pending_since_;  // when verdict_ began to differ from it
  std::optional<Clock::time_point> working_mark_;
  bool resized_ = false;
  std::optional<Clock::time_point> redraw_until_;
};

}  // namespace zindo::core::status
