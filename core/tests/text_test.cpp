#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "core/utf8.hpp"
#include "core/util.hpp"

namespace zindo::core {
namespace {

TEST(Text, TrimmingSetsDifferAsNamed) {
  struct Case {
    std::string_view in, unicode, ascii;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {" \t\n\r\f\v", "", ""},
      {"  a b \n", "a b", "a b"},
      // No-break space, ideographic space, line separator, NEL, en quad: Unicode only.
      {"\u00a0\u3000x\u2028\u0085", "x", "\u00a0\u3000x\u2028\u0085"},
      {"\u2000y\u200a", "y", "\u2000y\u200a"},
      // Zero-width space and BOM are not White_Space.
      {"\u200bz\ufeff", "\u200bz\ufeff", "\u200bz\ufeff"},
      // Invalid bytes are never space: a lone continuation byte 0x85 or 0xA0, an overlong
      // encoding of the space, a truncated sequence before a real space.
      {"\x85q\xa0", "\x85q\xa0", "\x85q\xa0"},
      {"\xc0\xa0q", "\xc0\xa0q", "\xc0\xa0q"},
      {"q\xe2\x80 ", "q\xe2\x80", "q\xe2\x80"},
      {"q\xe2\x80\xa8\x80", "q\xe2\x80\xa8\x80", "q\xe2\x80\xa8\x80"},
      {"\xf0\xe2\x80\xa8", "\xf0", "\xf0\xe2\x80\xa8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.unicode) << escape_debug(c.in, true);
    EXPECT_EQ(trim_ascii(c.in), c.ascii) << escape_debug(c.in, true);
  }
  EXPECT_EQ(trim_white_space_end("\u3000a\u3000"), "\u3000a");
}

TEST(Text, WhiteSpaceAtEitherEndIsMeasuredInBytes) {
  EXPECT_EQ(white_space_prefix("\u3000a"), 3u);
  EXPECT_EQ(white_space_prefix("a "), 0u);
  EXPECT_EQ(white_space_suffix("a\u0085"), 2u);
  EXPECT_EQ(white_space_suffix("a\xe2\x80\xa8"), 3u);
  EXPECT_EQ(white_space_suffix("\x80\x80\x80\x80"), 0u);
  EXPECT_EQ(white_space_prefix(""), 0u);
  EXPECT_EQ(white_space_suffix(""), 0u);
}

TEST(Utf8, LossyReplacesEachInvalidByte) {
  EXPECT_EQ(utf8_lossy("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b\xc3"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // A surrogate and an overlong form: every byte of each is replaced.
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xc0\xaf!"), "\xEF\xBF\xBD\xEF\xBF\xBD!");
  EXPECT_EQ(utf8_lossy("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace zindo::core
