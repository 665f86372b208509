/*
 * Appends the decomposed or lower-cased form of one code point to the caller's string. Both
 * functions answer the low range directly, handle one special case in code, and leave the rest to
 * a binary search of a table. A code point without an entry is appended unchanged, so every input
 * yields output.
 */
#include "kg/tokenizer_unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace zindo::kg::unicode {
namespace {

struct Decomposition {
  uint32_t cp;
  uint16_t offset;  // into kPool
  uint8_t length;
};

struct LowerMapping {
  uint32_t cp;
  uint32_t lower;
};

#include "kg/tokenizer_unicode_data.inc"

// Hangul syllables decompose by formula rather than by table.
constexpr char32_t kHangulFirst = 0xAC00, kHangulLast = 0xD7A3;
// kTBase is one below the first trailing consonant, since index 0 means there is none. U+D55C: s =
// 10588 gives 18, 0 and 4, so U+1112, U+1161, U+11AB.
constexpr char32_t kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr char32_t kVCount = 21, kTCount = 28;

}  // namespace

void append_nfd(char32_t cp, std::u32string& out) {
  if (cp < 0xC0) {  // nothing below U+00C0 decomposes
    out.push_back(cp);
    return;
  }
  if (cp >= kHangulFirst && cp <= kHangulLast) {
    char32_t s = cp - kHangulFirst;
    out.push_back(kLBase + s / (kVCount * kTCount));
    out.push_back(kVBase + (s % (kVCount * kTCount)) / kTCount);
    if (s % kTCount != 0) out.push_back(kTBase + s % kTCount);
    return;
  }
  // The search needs kDecompositions in ascending order of cp.
  auto it = std::lower_bound(std::begin(kDecompositions), std::end(kDecompositions), cp,
                             [](const Decomposition& d, char32_t c) { return d.cp < c; });
  if (it == std::end(kDecompositions) || it->cp != cp) {
    out.push_back(cp);
    return;
  }
  out.append(kPool + it->offset, kPool + it->offset + it->length);
}

void append_lower(char32_t cp, std::u32string& out) {
  if (cp < 0x80) {
    out.push_back(cp >= U'A' && cp <= U'Z' ? cp + 32 : cp);
    return;
  }
  if (cp == 0x130) {  // capital I with dot above: "i" and a combining dot
    out.push_back(0x69);
    out.push_back(0x307);
    return;
  }
  auto it = std::lower_bound(std::begin(kLower), std::end(kLower), cp,
                             [](const LowerMapping& m, char32_t c) { return m.cp < c; });
  out.push_back(it != std::end(kLower) && it->cp == cp ? it->lower : cp);
}

}  // namespace zindo::kg::unicode
