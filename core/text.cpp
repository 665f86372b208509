/*
 * Measures the white-space character at either end of a text and trims by repeating that until the
 * length is 0. The trimming functions return views into the caller's bytes, so the result lives
 * only as long as they do. ASCII ends are settled from one byte, and only other bytes go through
 * utf8_next.
 */
#include "core/text.hpp"

#include "core/utf8.hpp"

namespace zindo::core {

bool is_white_space(char32_t c) {
  return is_ascii_white_space(c) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

size_t white_space_prefix(std::string_view text) {
  if (text.empty()) return 0;
  if (const auto b = static_cast<unsigned char>(text.front()); b < 0x80)
    return is_ascii_white_space(b) ? 1 : 0;
  size_t end = 0;
  auto c = utf8_next(text, end);
  // For U+3000, bytes E3 80 80, this gives 3; a sequence that fails to decode gives 0.
  return c && is_white_space(*c) ? end : 0;
}

size_t white_space_suffix(std::string_view text) {
  // A character is at most four bytes: find the lead byte before the continuation bytes
  // and accept it only when its sequence ends exactly at the end of the text.
  if (text.empty()) return 0;
  if (const auto b = static_cast<unsigned char>(text.back()); b < 0x80)
    return is_ascii_white_space(b) ? 1 : 0;
  size_t begin = text.size();
  while (begin > 0) {
    --begin;
    bool continuation = (static_cast<unsigned char>(text[begin]) & 0xc0) == 0x80;
    if (!continuation || text.size() - begin >= 4) break;
  }
  size_t end = begin;
  auto c = utf8_next(text, end);
  // In "a" followed by a stray 0x80, the walk stops at "a", whose sequence ends at 1 and not 2, so
  // the result is 0.
  return c && end == text.size() && is_white_space(*c) ? text.size() - begin : 0;
}

std::string_view trim_white_space_end(std::string_view text) {
  while (size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  while (size_t n = white_space_prefix(text)) text.remove_prefix(n);
  return trim_white_space_end(text);
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // A non-blank exists here, so the backward search also succeeds: "  ab " gives first 2, last 3
  // and length 2.
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

}  // namespace zindo::core
