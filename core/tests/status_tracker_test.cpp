#include "core/status_tracker.hpp"

#include <gtest/gtest.h>

namespace zindo::core::status {
namespace {

using S = AgentStatus;
using Ms = std::chrono::milliseconds;
using Results = std::vector<S>;
const auto t0 = Tracker::Clock::time_point{};

const std::string kWorkingFooter = "\x1b[10;1H\x1b[2K  esc to interrupt";
const std::string kIdleFooter = "\x1b[10;1H\x1b[2K  ? for shortcuts";
const std::string kDialog = "\x1b[4;1HDo you want\x1b[4;13Hto\x1b[4;16Hproceed?";

TEST(StatusTracker, TheScreenSpeaksWhenItChanges) {
  Tracker t("claude", 10, 60);
  EXPECT_EQ(t.feed(kIdleFooter, t0), Results{S::Idle});
  // The same screen again says nothing new, though its bytes hold a spinner glyph.
  EXPECT_EQ(t.feed("\x1b[2;1H\u273b Worked for 9s", t0), Results{});
  EXPECT_EQ(t.feed(kWorkingFooter, t0 + Ms(1000)), Results{S::Working});
  // The end of work is believed once the new verdict has stood for the settling time, on the
  // next batch or when the owner asks at the due time.
  EXPECT_EQ(t.feed(kDialog, t0 + Ms(2000)), Results{});
  EXPECT_EQ(t.settle_due(), t0 + Ms(2000) + Tracker::kSettle);
  EXPECT_EQ(t.settle(t0 + Ms(2050)), std::nullopt);
  EXPECT_EQ(t.screen_verdict(), S::Working);
  EXPECT_EQ(t.settle(t0 + Ms(2100)), S::AwaitingInput);
  EXPECT_EQ(t.screen_verdict(), S::AwaitingInput);
  EXPECT_EQ(t.feed("\x1b[4;1H\x1b[2K" + kWorkingFooter, t0 + Ms(2500)), Results{S::Working});
  EXPECT_EQ(t.feed(kDialog, t0 + Ms(2600)), Results{});
  EXPECT_EQ(t.feed("\x1b[1;1Hx", t0 + Ms(2800)), Results{S::AwaitingInput});
  // A marker line wins over the screen, even when the screen does not change.
  EXPECT_EQ(t.feed("\r\n{\"status\":\"blocked\"}\r\n", t0 + Ms(3000)), Results{S::Blocked});
  // Where the screen shows nothing known, the line and batch rules speak as before.
  Tracker blank("claude", 10, 60);
  EXPECT_EQ(blank.feed("\u273b Pondering\r\n", t0), (Results{S::Working, S::Working}));
}

TEST(StatusTracker, IdleRuleWaitsThreeWholeSecondsAndSparesWhatTheScreenShows) {
  // OpenCode repaints only its progress bar while it works: the screen still shows work.
  Tracker busy("opencode", 10, 60);
  EXPECT_EQ(busy.feed("\x1b[9;4H\u25a0\u25a0\u2b1d\u2b1d  esc interrupt", t0), Results{S::Working});
  EXPECT_EQ(busy.tick(t0 + Ms(10000), S::Working), std::nullopt);

  // A screen that stopped showing work turns idle at the first tick 3 whole seconds on.
  Tracker t("claude", 10, 60);
  EXPECT_EQ(t.feed("\u273b Pondering\r\n", t0), (Results{S::Working, S::Working}));
  t.feed("\x1b[2J\x1b[Hplain output", t0 + Ms(500));
  EXPECT_EQ(t.tick(t0 + Ms(2999), S::Working), std::nullopt);
  EXPECT_EQ(t.tick(t0 + Ms(3000), S::Working), S::Idle);
  EXPECT_EQ(t.tick(t0 + Ms(9000), S::Working), std::nullopt);  // the mark is gone

  // A dialog is not turned idle, and its mark is cleared at that tick.
  Tracker d("claude", 10, 60);
  d.feed(kWorkingFooter, t0);
  d.feed(kDialog, t0 + Ms(900));
  EXPECT_EQ(d.settle(t0 + Ms(1000)), S::AwaitingInput);
  EXPECT_EQ(d.tick(t0 + Ms(8000), S::AwaitingInput), std::nullopt);
  EXPECT_EQ(d.tick(t0 + Ms(9000), S::Working), std::nullopt);
}

// Hooks write the same status: the later of the two wins.
TEST(StatusTracker, HookStatusStandsUntilTheScreenChanges) {
  Tracker t("claude", 10, 60);
  EXPECT_EQ(t.feed(kWorkingFooter, t0), Results{S::Working});
  // A hook then said awaiting_input (the status cell now holds it); more output of the same
  // working screen does not undo that, nor does the idle rule.
  EXPECT_EQ(t.feed("\x1b[3;1H\x1b[38;5;174m\u2736\x1b[39m Calc\u2026", t0 + Ms(100)), Results{});
  EXPECT_EQ(t.tick(t0 + Ms(5000), S::AwaitingInput), std::nullopt);
  EXPECT_EQ(t.feed("\x1b[3;1H\x1b[2K" + kIdleFooter, t0 + Ms(6000)), Results{});
  EXPECT_EQ(t.settle(t0 + Ms(6100)), S::Idle);
  // A pane set to working by a hook alone is not turned idle by the rule.
  Tracker h("claude", 10, 60);
  h.feed(kIdleFooter, t0);
  EXPECT_EQ(h.tick(t0 + Ms(10000), S::Working), std::nullopt);
}

// Codex repaints its state before its footer: working, idle for a few tens of milliseconds,
// working again. Nothing of that is reported; a change that stays is.
TEST(StatusTracker, AVerdictThatRevertsWithinTheSettlingTimeIsNotReported) {
  Tracker t("claude", 10, 60);
  EXPECT_EQ(t.feed(kWorkingFooter, t0), Results{S::Working});
  struct Step {
    int ms;
    const std::string& bytes;
    Results want;
  };
  const Step steps[] = {
      {1000, kIdleFooter, {}}, {1010, kWorkingFooter, {}},  // reverted in 10 ms
      {2000, kIdleFooter, {}}, {2060, kWorkingFooter, {}},  // and in 60 ms
      {3000, kIdleFooter, {}}, {3040, kDialog, {}},         // another change restarts the wait
      {3120, kDialog, {}},     {3140, kDialog, {S::AwaitingInput}},
  };
  for (const Step& s : steps) EXPECT_EQ(t.feed(s.bytes, t0 + Ms(s.ms)), s.want) << s.ms;
  EXPECT_EQ(t.settle_due(), std::nullopt);
  EXPECT_EQ(t.screen_verdict(), S::AwaitingInput);
}

TEST(StatusTracker, FollowsTheTerminalSize) {
  Tracker t("codex", 10, 20);
  t.resize(10, 120);
  EXPECT_EQ(t.feed("\x1b[9;60H\u2190 for agents \u00b7 esc to interrupt", t0), Results{S::Working});
  EXPECT_EQ(t.screen().cols(), 120);
}

// A resize makes the agent draw its whole screen again: the spinner glyph of a finished turn
// in that redraw is no sign of work, while a screen that shows work still says so.
TEST(StatusTracker, ARedrawAfterAResizeIsNotWork) {
  const std::string redraw = "\x1b[2J\x1b[H\u273b Worked for 9s\r\n";
  Tracker same("claude", 10, 60);
  same.feed(kIdleFooter, t0);
  same.resize(10, 60);
  EXPECT_EQ(same.feed(redraw, t0 + Ms(10)), Results{S::Working});

  Tracker t("claude", 10, 60);
  EXPECT_EQ(t.feed(kIdleFooter, t0), Results{S::Idle});
  t.resize(12, 80);
  EXPECT_EQ(t.feed(redraw, t0 + Ms(10)), Results{});
  EXPECT_EQ(t.feed(kIdleFooter, t0 + Ms(20)), Results{S::Idle});
  EXPECT_EQ(t.tick(t0 + Ms(5000), S::Idle), std::nullopt);
  // Once the redraw is over, the same bytes count again.
  EXPECT_EQ(t.feed(redraw, t0 + Ms(1100)), Results{S::Working});

  // An agent at work stays working through a resize, and its mark stays fresh.
  Tracker w("claude", 10, 60);
  EXPECT_EQ(w.feed("\u2736 Pondering\r\n", t0), (Results{S::Working, S::Working}));
  w.resize(12, 80);
  EXPECT_EQ(w.feed(redraw, t0 + Ms(2800)), Results{});
  EXPECT_EQ(w.tick(t0 + Ms(3500), S::Working), std::nullopt);
  EXPECT_EQ(w.feed(kWorkingFooter, t0 + Ms(3600)), Results{S::Working});
}

}  // namespace
}  // namespace zindo::core::status
