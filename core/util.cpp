/*
 * Provides identifiers, clock readings, base64, a stable hash and escaping for display. The
 * functions are independent of one another, apart from the hexadecimal form, which builds on the
 * hash, and uuid_v4, which turns to fallback_bytes when the kernel refuses random bytes. That
 * fallback's counter is the only state kept between calls, and it is atomic so that threads can
 * share it.
 */
#include "core/util.hpp"

#include <fmt/core.h>

#include <sys/random.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace zindo::core {

namespace {

// The last resort when the kernel gives no random bytes (a seccomp filter, an old kernel):
// an identifier must still be unique, so the bytes mix the time, the process and a counter.
// Identifiers are names, never secrets, so this is enough for them.
void fallback_bytes(unsigned char* out, size_t size) {
  // Two calls in the same clock tick of one process still start from different states, because
  // each takes its own counter value.
  static std::atomic<uint64_t> counter{0};
  uint64_t state =
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
      (static_cast<uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) * 0x9e3779b97f4a7c15ull;
  for (size_t i = 0; i < size; i += 8) {
    // splitmix64
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // Each round yields eight bytes, lowest first; the second condition stops a shorter last round
    // at the end of the buffer.
    for (size_t k = 0; k < 8 && i + k < size; ++k)
      out[i + k] = static_cast<unsigned char>(z >> (8 * k));
  }
}

}  // namespace

std::string uuid_v4() {
  std::array<unsigned char, 16> b{};
  size_t got = 0;
  while (got < b.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
    // again for the remainder.
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Retrying a source that failed for good would never end.
      fallback_bytes(b.data() + got, b.size() - got);
      got = b.size();
    }
  }
  // The high four bits become the version, 4, and the top two bits of b[8] become the variant,
  // binary 10: 0xff turns into 0x4f here and 0xbf there.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, the ones
    // is_uuid checks.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

// Checks the shape only: upper-case digits pass, and the version and variant are not looked at.
bool is_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(t[i]))) {
      return false;
    }
  }
  return true;
}

int64_t now_epoch_seconds() {
  using namespace std::chrono;
  // The cast drops the fraction, so 1999 ms gives 1. This is the wall clock, which can be set
  // back.
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

int64_t now_epoch_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::string_view in) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  // Three bytes become four 6-bit indexes: "Man" is 0x4d616e, giving 19, 22, 5, 46, or "TWFu".
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One or two bytes are left over here, padded with zero bits and then "=" up to four characters:
  // "M" gives "TQ==" and "Ma" gives "TWE=".
  if (i + 1 == in.size()) {
    uint32_t v = byte(i) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view in) {
  size_t len = in.size();
  size_t pad = 0;
  // At most two signs are taken as padding; a third stays in the data and is refused by b64_value.
  while (len > 0 && in[len - 1] == '=' && pad < 2) {
    --len;
    ++pad;
  }
  // Padding is optional but must be complete: "TQ" and "TQ==" both give "M", while "TQ=" is
  // refused.
  if (pad > 0 && (len + pad) % 4 != 0) return std::nullopt;
  // A single leftover character carries 6 bits, too few for a byte.
  if (len % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    int v = b64_value(in[i]);
    if (v < 0) return std::nullopt;
    // Old bits shifted off the top have already been written out. For "TQ", 19 then 16 make 1232
    // with 12 bits; shifting right by 4 gives 77, "M", and the last 4 bits are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The XOR comes before the multiplication, which wraps modulo 2^64. Empty input returns the
// starting value. The result names objects, so a changed constant or order would change those
// names.
uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string fnv1a64_hex(std::string_view bytes) {
  // Sixteen digits and the terminating NUL; the zero padding in the format keeps the length fixed
  // for small hashes.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(fnv1a64(bytes)));
  return buf;
}

std::string escape_debug(std::string_view s, bool escape_quotes) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      case '"':
        out += escape_quotes ? "\\\"" : "\"";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace zindo::core
