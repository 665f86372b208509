// White space and trimming. Two sets are in use: the Unicode White_Space property (for
// text people typed or programs printed in any script) and the six ASCII blanks of C's
// isspace (for settings files and command output read as ASCII). Bytes that are not valid
// UTF-8 are never white space.
#pragma once

#include <cstddef>
#include <string_view>

namespace zindo::core {

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);
// Its ASCII members, U+0009..U+000D and U+0020: the test most terminal text needs, inline.
constexpr bool is_ascii_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20;
}

// Byte length of the white-space character that starts (or ends) `text`, or 0.
size_t white_space_prefix(std::string_view text);
size_t white_space_suffix(std::string_view text);

// `text` without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// `text` without leading and trailing space, tab, line feed, carriage return, form feed and
// vertical tab.
std::string_view trim_ascii(std::string_view text);

}  // namespace zindo::core
