#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace zindo::core {

std::optional<char32_t> utf8_next(std::string_view t, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(t[i]); };
  unsigned char b0 = byte(pos);
  size_t len;
  char32_t cp;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  } else if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, cp = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, cp = b0 & 0x07;
  } else {
    ++pos;
    return std::nullopt;
  }
  if (pos + len > t.size()) {
    ++pos;
    return std::nullopt;
  }
  for (size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xc0) != 0x80) {
      ++pos;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++pos;
    return std::nullopt;
  }
  pos += len;
  return cp;
}

bool is_valid_utf8(std::string_view t) {
  // Most text is plain ASCII: pass over it eight bytes at a time, and decode only from a
  // byte beyond ASCII to the end of its character, then go back to the fast pass.
  size_t i = 0;
  while (i < t.size()) {
    for (; i + 8 <= t.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, t.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
    }
    while (i < t.size() && static_cast<unsigned char>(t[i]) < 0x80) ++i;
    if (i < t.size() && !utf8_next(t, i)) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    if (utf8_next(text, i))
      out.append(text.substr(start, i - start));
    else
      out += "\xEF\xBF\xBD";
  }
  return out;
}

}  // namespace zindo::core
