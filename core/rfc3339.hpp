// RFC 3339 date and time texts of instants in UTC ("2024-05-01T10:00:00.123Z"), as the
// logs, the graph's records and its exports write them.
#pragma once

#include <chrono>
#include <string>

namespace zindo::core {

// For `fraction_digits`: as many digits as the value needs, none, 3, 6 or 9.
inline constexpr int kShortestFraction = -1;

// `fraction_digits` of 0, 3, 6 or 9 (truncated), or kShortestFraction. With `zulu` false
// the offset is written "+00:00" in place of "Z".
std::string rfc3339(std::chrono::system_clock::time_point t, int fraction_digits = 0,
                    bool zulu = true);
// The same for instants of microsecond precision, over the whole range of four-digit years.
std::string rfc3339(std::chrono::sys_time<std::chrono::microseconds> t, int fraction_digits = 0,
                    bool zulu = true);
std::string now_rfc3339(int fraction_digits = 0);

}  // namespace zindo::core
