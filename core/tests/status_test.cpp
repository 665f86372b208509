/*
 * Checks how agent output is turned into a status, for each kind of agent that detector_for knows
 * how to serve. The same tables of kind, text and wanted status are run through three ways of
 * reading: one line, a batch of raw bytes, and the text of a Screen on which the bytes were drawn
 * first. Exit codes are checked apart from these. The last tests cover the text matching
 * underneath, where escapes are dropped and blanks folded before a phrase is looked for.
 */
#include "core/status.hpp"

#include "core/status_screen.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zindo::core::status {
namespace {

using S = AgentStatus;
// No answer is not the same as Idle: Idle is a verdict of its own, while this means the text says
// nothing about the status.
constexpr std::optional<S> kNone = std::nullopt;

// Comparing these strings loses nothing, since no status has the text "none", and a failure then
// prints readable names.
std::string show(std::optional<S> s) {
  return s ? std::string(types::agent_status_text(*s)) : std::string("none");
}

// The meaning of text depends on the test: a line, a raw batch, or bytes to be drawn on a screen
// before anything is read.
struct Case {
  std::string kind;
  std::string text;
  std::optional<S> want;
};

TEST(Status, TextFormsAndFromStr) {
  // Listed in the order of the enum, because the loop also pins each numeric value to its index, 0
  // for Idle up to 5 for Failed. Reordering the enum fails here even if the names still match.
  const std::vector<std::pair<S, std::string>> all = {
      {S::Idle, "idle"},       {S::Working, "working"}, {S::AwaitingInput, "awaiting_input"},
      {S::Blocked, "blocked"}, {S::Done, "done"},       {S::Failed, "failed"}};
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(all[i].first), i);
    EXPECT_EQ(types::agent_status_text(all[i].first), all[i].second);
    EXPECT_EQ(types::agent_status_from_str(all[i].second), all[i].first);
  }
  // Names are matched exactly, case and blanks included, and whatever is unknown becomes Idle. A
  // caller therefore cannot tell a misspelt name from a real "idle".
  for (const char* other : {"Working", "DONE", "", "busy", " idle"})
    EXPECT_EQ(types::agent_status_from_str(other), S::Idle) << other;
}

TEST(Status, LinesOfRealLookingAgentOutput) {
  // A marker needs the key status and an exact name. In "{status:busy, status:awaiting_input}" the
  // first value is unknown and is passed over, so the second one answers. "{state:working} %" is
  // no marker, and codex answers Idle for it because the line ends like a shell prompt.
  const std::vector<Case> cases = {
      // Claude Code: spinner glyphs, prompts, questions, completions.
      {"claude", "\u273b Thinking\u2026 (3s \u00b7 \u2191 1.2k tokens \u00b7 esc to interrupt)",
       S::Working},
      {"claude", "  \u280b Running Bash(cargo test)", S::Working},
      {"claude-code", "\u2733 Hatching\u2026", S::Working},
      {"claude", "\u2217 Percolating", S::Working},
      {"claude", "\u00b7 Thinking\u2026", kNone},  // a middle dot is no spinner
      {"claude", "  >  ", S::Idle},
      {"claude", "> fix the failing test", kNone},
      {"claude", "? for shortcuts \u00b7 auto-accept edits on", S::Idle},
      {"claude", "? for shortcuts", kNone},
      {"claude", "Human:", S::Idle},
      {"claude", "Human: please review", S::Idle},
      {"claude", "Human:please", kNone},
      {"claude", "Do you want to make this edit to main.rs? Press Enter to confirm",
       S::AwaitingInput},
      {"claude", "press enter to continue", S::AwaitingInput},
      {"claude", "\u276f 3. No, and tell\x1b[1m Claude what to do differently (esc)",
       S::AwaitingInput},
      {"claude", "\u2713 Updated 3 files", S::Done},
      {"claude", "Done", S::Done},
      {"claude", "Done in 12s", S::Done},
      {"claude", "Doneness", kNone},
      {"claude", "\t Done", S::Done},
      {"claude", "\u00a0Human:", S::Idle},
      {"claude", "\u2003\u280b Running", S::Working},
      {"claude", "Reading src/main.rs", kNone},
      {"claude", "", kNone},
      // Status marker lines win for every kind.
      {"claude-code", R"({"status":"blocked","reason":"permission prompt"})", S::Blocked},
      {"claude-code", "{status:working}", S::Working},
      {"claude-code", "{ status : done }", S::Done},
      {"claude", "{{status:failed", S::Failed},
      {"claude", "\t {status:done}", S::Done},
      {"claude", "{status:busy, status:awaiting_input}", S::AwaitingInput},
      {"claude-code", "{status:IDLE}", kNone},
      {"claude", R"({"state":"working"})", kNone},
      {"claude", R"({"status":"busy"})", kNone},
      {"claude", "working", kNone},
      {"codex", R"(  {"status": "idle"}  )", S::Idle},
      {"grok", "{status:blocked}", S::Blocked},
      // A brace line that is no marker reaches the inner detector as received.
      {"codex", "{state:working} %", S::Idle},
      {"claude", "{state:x} \u273b", kNone},
      // Shells, and the agents that use the shell detector.
      {"codex", "user@host:~/repo$ ", S::Idle},
      {"pi", "ana@mac repo % ", S::Idle},
      {"bash", "root@box:/# ", S::Idle},
      {"codex", "\u273b Working", kNone},
      {"pi", "Compiling zindo v0.1.0", kNone},
      // Grok reads only batches.
      {"grok", "user@host:~$ ", kNone},
      {"grok-build", "Shift+Tab:mod", kNone},
      // OpenCode.
      {"opencode", "\u203a ", S::Idle},
      {"opencode", "\u203a", S::Idle},
      {"opencode", "\u203a add a test", S::Idle},
      {"opencode", "\u203aadd", kNone},
      {"opencode", "  working\u2026  esc   to   interrupt", S::Working},
      {"opencode", "\x1b[2mesc\x1b[0m interrupt", S::Working},
      {"opencode", "escape to interrupt", kNone},
      // Kinds compare exactly.
      {"Claude", "\u273b Thinking", kNone},
      {"OpenCode", "\u203a ", kNone},
  };
  // Lines of a flood that no rule can answer for, which a detector may pass over.
  const std::string plain = "the quick brown fox jumps over the lazy dog 0123456789\r\n";
  for (const Case& c : cases) {
    auto d = detector_for(c.kind);
    EXPECT_EQ(show(d->detect_line(c.text)), show(c.want)) << c.kind << ": " << c.text;
    // A line with an answer is never passed over, alone or amid the flood.
    if (!c.want) continue;
    // line_leads sums up a batch and may_answer then tells whether a line is worth reading. Only
    // one direction is checked: a line with an answer must never be refused, or its status would
    // be lost. The line is tried as the whole batch and between two plain lines.
    for (const std::string& batch : {c.text, plain + c.text + "\r\n" + plain}) {
      EXPECT_TRUE(d->line_leads(batch).may_answer(c.text)) << c.kind << ": " << c.text;
    }
  }
  // Without this check a may_answer that is true for everything would pass the loop above while
  // sparing no work in a flood.
  EXPECT_FALSE(detector_for("claude")->line_leads(plain + plain).may_answer(plain));
}

TEST(Status, BatchesOfRealLookingAgentOutput) {
  // The glyph is one that counts as a spinner in plain text, so a detector that read titles as
  // output would report Working for an idle screen.
  const std::string title_with_glyph = "\x1b]0;\u2733 Claude Code\x07";
  const std::vector<Case> cases = {
      // A spinner glyph inside a window title does not count; outside it does.
      {"claude", title_with_glyph + "\r\n> ", kNone},
      {"claude", title_with_glyph + "\x1b[2K\u2733 Thinking\u2026", S::Working},
      {"claude", "\x1b]0;\u2733 title\x1b\\\u280b", S::Working},
      {"claude", "\x1b]0;t\x1b[1m\u2733\x07", kNone},
      {"claude", "\x1b]0;t\x1b\x07\u273b", S::Working},
      {"claude", "\x1b]0;t\x1b\x1b\\\u273b", S::Working},
      {"claude", "\x1b]0;unterminated \u273b", kNone},
      {"claude", "\x1b[38;5;174m\u273b\x1b[39m Pondering\u2026", S::Working},
      {"claude", "\x1b", kNone},
      // Phrases take precedence over spinners.
      {"claude", "\u273b Thinking\r\n  ? for shortcuts", S::Idle},
      {"claude",
       "\u273b 2. No, and tell\x1b[1m Claude\x1b[0m what to do\r\n  differently ? for shortcuts",
       S::AwaitingInput},
      {"claude", "plain output", kNone},
      // Grok's footer.
      {"grok", "\x1b[2mShift+Tab:mod\x1b[0m  Esc:cancel", S::Idle},
      {"grok-build", "  Esc:cancel  ", S::Working},
      {"grok", "Esc: cancel", kNone},
      // OpenCode.
      {"opencode", "\x1b[90mesc\x1b[0m to   interrupt", S::Working},
      {"opencode", "\u203a ", kNone},
      // Codex states its status in OSC 7501 (the last statement of a batch counts) and spins
      // its title while working.
      {"codex", "\x1b]7501;state=working:app=codex\x1b\\", S::Working},
      {"codex", "\x1b]7501;state=blocked:app=codex:kind=permission\x07", S::AwaitingInput},
      {"codex", "\x1b]7501;state=blocked:app=codex\x07", S::Blocked},
      {"codex", "\x1b]7501;state=working\x07x\x1b]7501;state=done:app=codex\x07", S::Idle},
      {"codex", "\x1b]7501;state=clear\x07", kNone},
      {"codex", "\x1b]7501;state=working", kNone},  // not finished in this batch
      {"codex", "\x1b]0;\u280b say hello | repo\x07", S::Working},
      {"codex", "\x1b]0;say hello | repo\x07", kNone},
      {"codex", "\u273b Working esc to interrupt $", kNone},
      // Plain shells and pi never read batches, markers included.
      {"bash", "\x1b]7501;state=working\x07", kNone},
      {"pi", "{status:working}", kNone},
  };
  for (const Case& c : cases) {
    auto d = detector_for(c.kind);
    EXPECT_EQ(show(d->detect_batch(c.text)), show(c.want)) << c.kind << ": " << c.text;
  }
}

// What each detector reads on the screen, drawn as the agents draw it: colour first,
// cursor moves for blanks, single cells repainted.
TEST(Status, ScreensOfTheAgents) {
  const std::string grey = "\x1b[38;5;246m";
  // Drawn on row 10, the last row of the screen used below, with the shortcuts hint that means
  // Idle when nothing else on the screen speaks against it.
  const std::string claude_footer_idle =
      "\x1b[10;1H" + grey + "  \u23f8 manual mode on \u00b7 ? for shortcuts";
  // Precedence differs from that of batches: here a running spinner line wins over the shortcuts
  // hint in the footer, while the finished "Worked for 9s" line leaves the footer to decide. The
  // opencode row is put together from three writes: "inte" in columns 14 to 17, "rupt" from 19 and
  // the missing r at 18 last, so the phrase exists only on the screen and never in the bytes. For
  // codex, hints on the screen win over an older statement: working is stated, yet the shortcuts
  // hint gives Idle.
  const std::vector<Case> cases = {
      {"claude",
       "\x1b[2;1H\x1b[1mDo you want\x1b[2;13Hto\x1b[2;16Hproceed?\x1b[3;1H \u276f 1. Yes\x1b[4;1H  "
       " 4. No"
       "\x1b[5;1H esc to cancel",
       S::AwaitingInput},
      {"claude", "\x1b[2;1H \u276f 3. No, and tell Claude what to do differently (esc)",
       S::AwaitingInput},
      {"claude",
       "\x1b[2;1H\x1b[38;5;174m\u2736\x1b[39m Calculating\u2026 (3s \u00b7 \u2193 7 tokens)" +
           claude_footer_idle,
       S::Working},
      {"claude", "\x1b[10;1H  \u23f8 manual mode on \u00b7 esc to interrupt", S::Working},
      {"claude",
       "\x1b[2;1H\x1b[38;5;248m\u273b Worked for 9s \u00b7 done 9:39 AM" + claude_footer_idle,
       S::Idle},
      {"claude", "\x1b[2;1H\u00b7 Thinking\u2026", kNone},
      {"opencode",
       "\x1b[3;3H\u2503  \u25b3 Permission required\x1b[8;3H\u2503   Allow once   Allow always   "
       "Reject",
       S::AwaitingInput},
      {"opencode", "\x1b[3;3H\u25b3 Permission required", kNone},
      // Only the cells that changed are drawn: "esc inte", then "rrupt" after a skipped cell.
      {"opencode",
       "\x1b[9;4H\u25a0\u25a0\u2b1d\u2b1d  esc "
       "inte\x1b[0m\x1b[9;19Hrupt\x1b[9;18Hr\x1b[9;80Hctrl+p commands",
       S::Working},
      {"opencode", "\x1b[9;80Htab agents  ctrl+p commands", S::Idle},
      // Its own statement and title count where the screen shows none of its marks.
      {"codex", "\x1b]7501;state=blocked:app=codex:kind=permission\x1b\\\x1b[9;3Hmock-1",
       S::AwaitingInput},
      {"codex", "\x1b]7501;state=working:app=codex\x1b\\\x1b[9;3H? for shortcuts", S::Idle},
      {"codex", "\x1b]0;\u2819 say hello | repo\x07\x1b[9;3Hmock-1", S::Working},
      {"codex", "\x1b]0;[ ! ] Action Required | repo\x07", S::AwaitingInput},
      {"codex", "\x1b[4;3HWould you like to run the following command?", S::AwaitingInput},
      {"codex", "\x1b[9;3H\u2190 for agents \u00b7 esc to interrupt", S::Working},
      {"codex", "\x1b[9;3H\u2190 for agents \u00b7 ? for shortcuts", S::Idle},
      {"codex", "\x1b[9;3Hmock-1 default", kNone},
      {"pi", "\x1b[3;1H \x1b[38;2;128;128;128m\u2819 Working...\x1b[5;1H" + std::string(30, '-'),
       S::Working},
      {"pi",
       "\x1b[5;1H" +
           [] {
             // Built in a loop because the line character is three bytes long in UTF-8, and the
             // string constructor that repeats takes a single char.
             std::string rule;
             for (int i = 0; i < 40; ++i) rule += "\u2500";
             return rule;
           }(),
       S::Idle},
      {"pi", "\x1b[3;1H Hello", kNone},
      {"bash", "\x1b[3;1H esc to interrupt ? for shortcuts", kNone},
  };
  for (const Case& c : cases) {
    // Rows and columns must hold the positions used in the table: the footer needs row 10, and the
    // hints that start at column 80 would wrap on a narrower screen.
    Screen screen(10, 120);
    screen.feed(c.text);
    ScreenText text;
    // Has to come after the feed, as the detector reads this text and not the screen itself.
    refresh_screen_text(text, screen);
    auto d = detector_for(c.kind);
    EXPECT_EQ(show(d->detect_screen(text)), show(c.want)) << c.kind << ": " << c.text;
  }
}

TEST(Status, ExitCodesForEveryDetector) {
  // The kinds include bash and pi, which give no answer for batches, because the end of the
  // process is judged alike for each: 0 is Done, while positive and negative codes are Failed.
  for (const char* kind : {"claude", "grok", "opencode", "codex", "pi", "bash"}) {
    auto d = detector_for(kind);
    EXPECT_EQ(d->detect_exit(0), S::Done) << kind;
    EXPECT_EQ(d->detect_exit(1), S::Failed) << kind;
    EXPECT_EQ(d->detect_exit(-1), S::Failed) << kind;
    EXPECT_EQ(d->detect_exit(137), S::Failed) << kind;
  }
}

TEST(Status, NormalizeForMatch) {
  // An escape leaves nothing behind, not even a blank, so "a\x1b[31mb" becomes "ab". Runs of
  // blanks, Unicode spaces and line breaks become one space, and none stays at either end. An ESC
  // without a bracket drops only itself, as in "Xy", while a sequence cut off by the end of the
  // text is dropped with its parameters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\x1b[31mb", "ab"},
      {"  a \t\r\n b  ", "a b"},
      {"x\x1b", "x"},
      {"\x1bXy", "Xy"},
      {"a\u00a0\u3000b", "a b"},
      {"a\x1b[", "a"},
      {"a\x1b[12;3", "a"},
      {"tell\x1b[1m Claude", "tell Claude"},
      {"\u273b\u2009x", "\u273b x"},
      {"", ""},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(normalize_for_match(in), want) << in;
  // Blanks are folded before the comparison but case is kept, so a capital E does not match.
  EXPECT_TRUE(has_interrupt_hint("(esc  to\tinterrupt)"));
  EXPECT_FALSE(has_interrupt_hint("Esc to interrupt"));
}

// The search without a copy must agree with searching the normalised copy, also where the
// phrase's first letter hides in an escape, a match restarts inside itself, or the blanks
// between words are escapes, Unicode spaces or line breaks.
TEST(Status, ContainsNormalizedAgreesWithTheNormalisedText) {
  // In "\x1b[8;24;80ttell" the first t ends the escape and must not start a match; with the phrase
  // "t" alone nothing is found. In "tetetell" two matches fail partway, and the search must take
  // up the t that broke them as a new start. The phrase " esc" is not found in " esc", because the
  // leading blank is gone after normalising.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tell Claude what to do differently", "tell Claude what to do differently"},
      {"x tell\r\n  Claude\x1b[2m what to\u00a0do differ\x1b[0mently.",
       "tell Claude what to do differently"},
      {"tell Claude what to do differentl", "tell Claude what to do differently"},
      {"\x1b[8;24;80ttell", "tell"},
      {"\x1b[8;24;80t", "t"},
      {"\x1b]0;esc to interrupt\x07", "esc to interrupt"},
      {"tetetell", "tell"},
      {"aab", "ab"},
      {"esc  \x1b[1m  to interrupt", "esc to interrupt"},
      {"esc to inter\x1b[1mrupt", "esc to interrupt"},
      {"esc\u00a0to\t\tinterrupt", "esc to interrupt"},
      {"esc to interr upt", "esc to interrupt"},
      {"0123456789abcdefghijklmnopqrstuvwxyz", "esc to interrupt"},
      {"esc\x1b to interrupt", "esc to interrupt"},
      {"escto interrupt", "esc to interrupt"},
      {" esc", " esc"},
      {"a\xff\xfe"
       "b",
       "\xfe"
       "b"},
      {"\u273b\u2009x", "\u273b x"},
      {"Shift+Tab:mod", "Shift+Tab:mod"},
      {"", "x"},
  };
  // The expected value is computed, not written down, so this only proves that both ways agree.
  // Whether normalize_for_match itself is right rests on the table of the test before, and a
  // change of its rules has to be made in both functions.
  for (auto& [text, phrase] : cases)
    EXPECT_EQ(contains_normalized(text, phrase),
              normalize_for_match(text).find(phrase) != std::string::npos)
        << text << " / " << phrase;
}

}  // namespace
}  // namespace zindo::core::status
