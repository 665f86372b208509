// Times of the graph: instants in UTC with microsecond precision (what PostgreSQL stores),
// read from the database's ISO output and from RFC 3339 texts, and written as RFC 3339 with
// only as many fraction digits as the value needs (none, 3 or 6).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zindo::kg {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// "2024-05-01T10:00:00.123Z"; with `zulu` false the offset is written "+00:00".
std::string format_time(Timestamp t, bool zulu = true);

// The server's text form under TimeZone UTC and DateStyle ISO
// ("2024-05-01 10:00:00.123456+00").
core::Result<Timestamp> parse_db_time(std::string_view text);

// An RFC 3339 date and time with any offset, converted to UTC. The error is one of the fixed
// reasons: "input contains invalid characters", "premature end of input", "trailing input",
// "input is out of range". A space or lower-case t may stand for the T, and z for Z.
// Fractions beyond microseconds are rounded to the nearest microsecond.
core::Result<Timestamp> parse_rfc3339(std::string_view text);

}  // namespace zindo::kg
