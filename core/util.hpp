// Small helpers every subsystem shares: UUID v4 text, epoch times, base64, and the
// FNV-1a 64-bit hash that names per-workspace objects.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zindo::core {

// A random version 4 UUID in 36-character lower-case hyphenated form.
std::string uuid_v4();
bool is_uuid(std::string_view text);

int64_t now_epoch_seconds();
int64_t now_epoch_millis();

std::string base64_encode(std::string_view bytes);
// nullopt for text that is not standard padded (or unpadded) base64.
std::optional<std::string> base64_decode(std::string_view text);

uint64_t fnv1a64(std::string_view bytes);
// The hash as 16 lower-case hexadecimal digits.
std::string fnv1a64_hex(std::string_view bytes);

// Text escaped as a debug rendering shows it: backslash, line breaks, tabs, NUL and the other
// control characters (C0, DEL and C1) as escapes, so that the result is one printable line.
// Double quotes are escaped only with `escape_quotes`.
std::string escape_debug(std::string_view text, bool escape_quotes);

}  // namespace zindo::core
