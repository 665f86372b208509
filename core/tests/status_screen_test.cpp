/*
 * Feeds byte strings to Screen, a model of a terminal, and checks what it ends up with: the text
 * of its rows, the cursor, the title and the agent state. Short inputs are compared with rows
 * written out by hand. The cut input and the random floods are compared with a second Screen that
 * got the same bytes in other pieces, so there the result must not depend on how the bytes are
 * spread over calls of feed. The last tests drive one Screen through several feeds and resizes,
 * each step starting from the state the step before left behind.
 */
#include "core/status_screen.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace zindo::core::status {
namespace {

// The expected values hold no trailing blanks, so a cell erased at the end of a row looks the same
// here as one never written. Cases that care about the difference write a later cell, which would
// bring old content in between into view.
std::vector<std::string> rows_of(const Screen& s) {
  std::vector<std::string> out;
  for (int r = 0; r < s.rows(); ++r) out.push_back(s.row_text(r));
  return out;
}

// The default size is the one the case table is written for: with other columns "0123456789ab"
// would wrap elsewhere.
Screen fed(std::string_view bytes, int rows = 4, int cols = 10) {
  Screen s(rows, cols);
  s.feed(bytes);
  return s;
}

// Positions in the sequences count from 1: after "Do", ESC [4G goes to the fourth column, the
// third stays blank and the row reads "Do you". Each case draws on a Screen of its own, so no
// cursor, region or mode passes to the next. A repeat is held to one row: x and then a count of
// 65535 gives 1 + 10 cells, a full row and one x below it.
TEST(StatusScreen, DrawsWhatTheTerminalShows) {
  struct Case {
    const char* what;
    // Some literals are split after \x1b because a hex escape takes in every hex digit that
    // follows: "\x1b7" or "\x1bc" in one piece would be a different character.
    std::string input;
    // Needs one string for each of the four rows, blank ones too, as vectors of different length
    // never compare equal.
    std::vector<std::string> rows;  // 4 x 10
  } cases[] = {
      {"cursor moves stand for blanks", "Do\x1b[4Gyou\x1b[2;3Hx", {"Do you", "  x", "", ""}},
      {"single cells repainted in place",
       "esc inte\x1b[1;2Hs\x1b[1;9Hrr",
       {"esc interr", "", "", ""}},
      {"wrap at the edge", "0123456789ab", {"0123456789", "ab", "", ""}},
      {"no wrap until the next character", "0123456789\r\n", {"0123456789", "", "", ""}},
      {"line feed at the bottom scrolls", "a\r\nb\r\nc\r\nd\r\ne", {"b", "c", "d", "e"}},
      {"carriage return and erase to end", "abcdef\r\x1b[Kxy", {"xy", "", "", ""}},
      {"erase to start of line", "abcdef\x1b[1;3H\x1b[1K", {"   def", "", "", ""}},
      {"erase below", "aaa\r\nbbb\r\nccc\x1b[2;2H\x1b[J", {"aaa", "b", "", ""}},
      {"erase the screen", "aaa\r\nbbb\x1b[2J", {"", "", "", ""}},
      {"erase characters", "abcdef\x1b[1;2H\x1b[3X", {"a   ef", "", "", ""}},
      {"delete and insert characters", "abcdef\x1b[1;2H\x1b[2P\x1b[1@", {"a def", "", "", ""}},
      {"insert and delete lines", "a\r\nb\r\nc\x1b[2;1H\x1b[L", {"a", "", "b", "c"}},
      {"delete lines", "a\r\nb\r\nc\x1b[1;1H\x1b[2M", {"c", "", "", ""}},
      {"scroll region", "top\x1b[2;3r\x1b[2;1Hb\r\nc\r\nd\x1b[r\x1b[4;1Hz", {"top", "c", "d", "z"}},
      {"reverse index at the top", "a\r\nb\x1b[H\x1bMx", {"x", "a", "b", ""}},
      {"scroll up and down", "a\r\nb\r\nc\x1b[S", {"b", "c", "", ""}},
      {"saved cursor",
       "ab\x1b"
       "7\x1b[3;5Hz\x1b"
       "8c",
       {"abc", "", "    z", ""}},
      {"alternate screen comes and goes", "main\x1b[?1049h\x1b[Halt", {"alt", "", "", ""}},
      {"back from the alternate screen", "main\x1b[?1049halt\x1b[?1049lX", {"mainX", "", "", ""}},
      {"wide characters take two cells", "\u4e2d\u6587ab", {"\u4e2d\u6587ab", "", "", ""}},
      {"overwriting half a wide character", "\u4e2d\u6587\x1b[1;2Hx", {" x\u6587", "", "", ""}},
      {"a wide character at the edge wraps", "012345678\u4e2d", {"012345678", "\u4e2d", "", ""}},
      {"repeat the last character", "ab\x1b[3b", {"abbbb", "", "", ""}},
      {"repeat with nothing printed", "\x1b[5b", {"", "", "", ""}},
      {"tabs", "a\tb", {"a       b", "", "", ""}},
      {"colours and modes leave no trace",
       "\x1b[38;5;174ma\x1b[0m\x1b[?25l\x1b[>4;2mb",
       {"ab", "", "", ""}},
      {"strings are passed over", "a\x1bP1$r\x1b\\b\x1b_x\x1b\\c\x1b(Bd", {"abcd", "", "", ""}},
      {"invalid UTF-8 shows replacements", "a\xff\xc3(b", {"a\ufffd\ufffd(b", "", "", ""}},
      // Clears that only shorten rows, and scrolls that turn the region's rows: what was
      // there before never shows again.
      {"a row erased to its end stays blank behind a later write",
       "abcdef\r\x1b[K\x1b[5Gx",
       {"    x", "", "", ""}},
      {"an erased screen stays blank behind a later write",
       "abcdefghij\r\nklm\x1b[2J\x1b[1;9Hz\x1b[2;2Hy",
       {"        z", " y", "", ""}},
      {"erase characters past the written part",
       "abc\x1b[1;2H\x1b[9X\x1b[1;6Hd",
       {"a    d", "", "", ""}},
      {"a scrolled region, then a new region",
       "a\r\nb\r\nc\r\nd\x1b[2;4r\x1b[4;1H\r\ne\x1b[r\x1b[4;2Hz",
       {"a", "c", "d", "ez"}},
      {"insert a line in a scrolled region",
       "a\r\nb\r\nc\r\nd\x1b[2;4r\x1b[4;1H\n\x1b[3;1H\x1b[L",
       {"a", "c", "", "d"}},
      {"delete a line in a scrolled region",
       "a\r\nb\r\nc\r\nd\x1b[2;4r\x1b[4;1H\nx\x1b[3;1H\x1b[M",
       {"a", "c", "x", ""}},
      {"erase below in a scrolled region",
       "a\r\nb\r\nc\r\nd\x1b[2;4r\x1b[4;1H\nx\x1b[2;2H\x1b[J",
       {"a", "c", "", ""}},
      {"reverse index in a scrolled region",
       "a\r\nb\r\nc\r\nd\x1b[2;4r\x1b[4;1H\n\x1b[2;1H\x1bMy",
       {"a", "y", "c", "d"}},
      {"a reset blanks both screens",
       "main\x1b[?1049halt\x1b"
       "c\x1b[?1049hA\x1b[?1049lM",
       {"M", "", "", ""}},
      {"a repeat fills at most a row", "x\x1b[65535b", {"xxxxxxxxxx", "x", "", ""}},
      {"a repeat without autowrap stops at the edge",
       "\x1b[?7lab\x1b[20bc",
       {"abbbbbbbbc", "", "", ""}},
      {"a repeated wide character", "a\u4e2d\x1b[2b", {"a\u4e2d\u4e2d\u4e2d", "", "", ""}},
      {"a wide repeat fills at most a row",
       "\u4e2d\x1b[65535b",
       {"\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d", "\u4e2d", "", ""}},
      {"tabs on and back by count", "\x1b[3Ix\x1b[2Zy", {"y        x", "", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_of(fed(c.input)), c.rows) << c.what;
}

// The feeds build on each other: the x drawn after the second command is still on the screen when
// the y arrives at the end.
TEST(StatusScreen, TitleAndAgentStateFromOperatingSystemCommands) {
  Screen s(4, 10);
  s.feed("\x1b]0;\u280b say hello | repo\x07");
  EXPECT_EQ(s.title(), "\u280b say hello | repo");
  s.feed("\x1b]7501;state=working:app=codex\x1b\\x");
  EXPECT_EQ(s.agent_state(), "state=working:app=codex");
  EXPECT_EQ(s.row_text(0), "x");
  s.feed("\x1b]2;plain\x1b\\\x1b]7501;state=idle\x07");
  EXPECT_EQ(s.title(), "plain");
  EXPECT_EQ(s.agent_state(), "state=idle");
  // An endless title is dropped, not kept growing; the screen goes on afterwards.
  s.feed("\x1b]0;" + std::string(100000, 't') + "\x07y");
  EXPECT_EQ(s.title(), "plain");
  // The y lands right after the earlier x, so none of the 100000 title bytes were drawn as text.
  EXPECT_EQ(s.row_text(0), "xy");
}

// Whatever the cuts, the screen ends the same as when the bytes come in one piece.
TEST(StatusScreen, InputCutAnywhereGivesTheSameScreen) {
  const std::string input =
      "\x1b[?1049h\x1b[2J\x1b[H\x1b]0;\u2733 Claude Code\x07\x1b[38;5;174m\u2736\x1b[39m "
      "Calc\u2026\r\n\u4e2d\u6587 Do you want\x1b[2;18Hto\x1b[2;21Hproceed?\x1b]7501;state=blocked:"
      "app=codex\x1b\\\x1b[3;1H\xe2\x9d\xaf\xc2\xa0\x1b[4;1H\x1b[1;3;5;7;9;11;13;15;17;19;21;23;"
      "25;27;29;31;33mZ\x1b[2b";
  Screen whole(5, 30);
  whole.feed(input);
  // The first piece runs up to the cut and the rest follows in steps. Steps of 1 split every later
  // sequence and character at each byte, steps of 3 also leave pieces that end one sequence and
  // begin another.
  for (size_t cut = 1; cut < input.size(); ++cut) {
    for (size_t step : {size_t{1}, size_t{3}}) {
      Screen parts(5, 30);
      parts.feed(input.substr(0, cut));
      for (size_t at = cut; at < input.size(); at += step) parts.feed(input.substr(at, step));
      ASSERT_EQ(rows_of(parts), rows_of(whole)) << "cut at " << cut << ", step " << step;
      ASSERT_EQ(parts.title(), whole.title());
      ASSERT_EQ(parts.agent_state(), whole.agent_state());
    }
  }
  // Written out by hand because the loop only proves that both screens agree, not that they are
  // right. "to" starts at column 18 and "proceed?" at 21, so the skipped columns 17 and 20 read as
  // blanks.
  EXPECT_EQ(whole.row_text(1), "\u4e2d\u6587 Do you want to proceed?");
  EXPECT_EQ(whole.row_text(3), "ZZZ");
}

// A flood scrolls most of its lines out of sight within one batch: the screen after it is
// the same as when every byte is drawn (byte by byte nothing is ever skipped), scroll
// regions, rows left from before, lines that fill or overflow a row and a repeat of the
// last printed character included.
TEST(StatusScreen, FloodsEndAsWhenDrawnByteByByte) {
  std::mt19937 rng(40);
  // Gives 0 to n - 1 and needs n of at least 1, which is why sizes and positions are written as 1
  // + below(n).
  auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (int round = 0; round < 300; ++round) {
    const int rows = 1 + below(8);
    const int cols = 1 + below(12);
    std::string input = "\u4e2dleft over\x1b[" + std::to_string(rows) + ";1H";
    // Top and bottom are drawn independently, so the top may equal or exceed the bottom; both
    // screens must then treat the request alike. Setting a region moves the cursor home, hence the
    // second move to the last row, where line feeds scroll.
    if (below(3) == 0)  // a scroll region of its own
      input += "\x1b[" + std::to_string(1 + below(rows)) + ";" + std::to_string(1 + below(rows)) +
               "r\x1b[" + std::to_string(rows) + ";1H";
    const int pieces = 1 + below(60);
    for (int i = 0; i < pieces; ++i) {
      // Four of the ten values, 4 to 7, fall to the default, so plain lines make up most of a
      // flood and the special pieces interrupt them.
      switch (below(10)) {
        case 0:
          input += "\n";  // a line feed without its carriage return
          break;
        case 8:
          input += "ab\rc\r\n";  // a carriage return inside a line
          break;
        case 9:
          input += "\x1b[1mbold\x1b[0m\r\n";
          break;
        case 1:
          input += "\x1b[2b";
          break;
        case 2:
          input += "\u4e2d\r\n";
          break;
        case 3:
          input += "\x1b[" + std::to_string(1 + below(rows)) + ";1H";
          break;
        default: {
          // Lengths run from 0 to cols + 2: an empty line, one that fills the row exactly and one
          // that wraps by up to two cells all occur.
          std::string line(static_cast<size_t>(below(cols + 3)), ' ');
          for (char& c : line) c = static_cast<char>('a' + below(26));
          input += line + "\r\n";
        }
      }
    }
    // Repeats the last printed character, which must be known even if the line that held it was
    // never drawn.
    input += "\x1b[3b";
    Screen whole(rows, cols);
    whole.feed(input);
    Screen bytes(rows, cols);
    for (char c : input) bytes.feed(std::string_view(&c, 1));
    ASSERT_EQ(rows_of(whole), rows_of(bytes)) << "round " << round;
    // Equal rows can hide a cursor in the wrong place, which would only show with the next output.
    ASSERT_EQ(whole.cursor_row(), bytes.cursor_row()) << "round " << round;
    ASSERT_EQ(whole.cursor_col(), bytes.cursor_col()) << "round " << round;
  }
  // A long flood at once shows its last lines.
  std::string flood;
  for (int i = 0; i < 1000; ++i) flood += "line " + std::to_string(i) + "\r\n";
  Screen s(3, 20);
  s.feed(flood);
  EXPECT_EQ(rows_of(s), (std::vector<std::string>{"line 998", "line 999", ""}));
}

// Output that has broken other terminal models: many parameters, huge counts, a repeat
// before anything was printed, one very large write, and random bytes.
TEST(StatusScreen, HostileOutputStaysBoundedAndInside) {
  Screen s(40, 120);
  std::string many = "\x1b[";
  for (int i = 0; i < 200; ++i) many += "1;";
  s.feed(many + "31mok");
  s.feed("\x1b[4294967295b\x1b[99999999999A\x1b[99999;99999H\x1b[999999@\x1b[999999L");
  s.feed("\x1b[65535b\x1b[99999;99999H");
  // Positions past the edge are held to the last cell, counted from 0 here: 39 and 119 on a screen
  // of 40 by 120.
  EXPECT_EQ(s.cursor_row(), 39);
  EXPECT_EQ(s.cursor_col(), 119);
  s.feed(std::string(3 << 20, 'x') + "\x1b[H\x1b[2Kdone");
  EXPECT_EQ(s.row_text(0), "done");

  std::mt19937 rng(18);
  // Bytes are picked one at a time, so the parts of the three-byte character and the lone lead
  // byte \xc3 mostly arrive as broken UTF-8, and sequences start, nest and stop anywhere.
  const std::string alphabet =
      "\x1b[];?0123456789;:hlmJKHABCDPXLM@rbsu78\x07\\\r\n\t\xe4\xb8\xad\xc3 a";
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> dim(1, 50);
  for (int round = 0; round < 200; ++round) {
    std::string noise(2000, ' ');
    for (char& c : noise) c = alphabet[pick(rng)];
    s.feed(noise);
    // Resizes after the feed in every twentieth round, so the bounds below are checked at once
    // against the new size, and the following rounds draw on it.
    if (round % 20 == 0) s.resize(dim(rng), dim(rng));
    ASSERT_GE(s.cursor_row(), 0);
    ASSERT_LT(s.cursor_row(), s.rows());
    ASSERT_GE(s.cursor_col(), 0);
    ASSERT_LT(s.cursor_col(), s.cols());
  }
}

TEST(StatusScreen, ResizeKeepsWhatFits) {
  Screen s(4, 10);
  // The wide character replaces the h and takes columns 8 and 9. Cutting the screen to 8 columns
  // would leave half of it, so it goes as a whole and the row reads "abcdefg". The z in row 4 goes
  // with its row.
  s.feed("abcdefgh\x1b[4;1Hz\x1b[1;8H\u4e2d");
  s.resize(2, 8);
  EXPECT_EQ(rows_of(s), (std::vector<std::string>{"abcdefg", ""}));
  EXPECT_EQ(s.cursor_row(), 0);
  EXPECT_LT(s.cursor_col(), 8);
  s.resize(3, 12);
  s.feed("\x1b[3;1Hnew");
  EXPECT_EQ(rows_of(s), (std::vector<std::string>{"abcdefg", "", "new"}));
  // Cells erased before a resize stay blank after it.
  s.feed("\x1b[1;3H\x1b[K");
  s.resize(3, 20);
  // Writing at column 12 brings columns 3 to 11 into view: nine blanks, not the old "cdefg".
  s.feed("\x1b[1;12Hz");
  EXPECT_EQ(rows_of(s), (std::vector<std::string>{"ab         z", "", "new"}));
}

}  // namespace
}  // namespace zindo::core::status
