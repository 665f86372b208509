// UTF-8 as every subsystem reads it: one character at a time, a whole-text check, and a
// lossy repair for text that must be shown whatever its bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zindo::core {

// Decodes the UTF-8 character at `pos` and moves `pos` past it. An invalid, overlong or
// truncated sequence (or a surrogate, or a value above U+10FFFF) yields nullopt and moves
// one byte on.
std::optional<char32_t> utf8_next(std::string_view text, size_t& pos);
bool is_valid_utf8(std::string_view text);

// The text with every byte that does not start a valid sequence replaced by U+FFFD, one
// replacement per byte.
std::string utf8_lossy(std::string_view text);

}  // namespace zindo::core
