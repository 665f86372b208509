// Unicode data the tokenizer's normaliser needs beyond what oniguruma's character classes
// give: full canonical decomposition (NFD) and the unconditional lower-case mapping.
#pragma once

#include <string>

namespace zindo::kg::unicode {

// Appends the canonical decomposition of `cp` (itself when it has none).
void append_nfd(char32_t cp, std::u32string& out);
// Appends the lower-case form of `cp` (one character, or two for U+0130).
void append_lower(char32_t cp, std::u32string& out);

}  // namespace zindo::kg::unicode
