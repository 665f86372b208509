/*
 * Splits an instant into a UTC day and the nanoseconds since its midnight, then prints both; the
 * public overloads share one template, so every precision gets the same text.
 */
#include "core/rfc3339.hpp"

#include <cstdint>
#include <cstdio>

namespace zindo::core {
namespace {

using namespace std::chrono;

std::string format(sys_days day, nanoseconds in_day, int fraction_digits, bool zulu) {
  year_month_day ymd{day};
  auto h = duration_cast<hours>(in_day);
  auto m = duration_cast<minutes>(in_day - h);
  auto s = duration_cast<seconds>(in_day - h - m);
  int64_t ns = (in_day - h - m - s).count();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), int(h.count()), int(m.count()),
                        int(s.count()));
  std::string out(buf, static_cast<size_t>(n));
  int digits = fraction_digits;
  // The shortest of 0, 3, 6 or 9 digits that loses nothing: 120'000'000 ns gives 3, 1'500 ns gives
  // 9.
  if (digits == kShortestFraction)
    digits = ns == 0 ? 0 : ns % 1'000'000 == 0 ? 3 : ns % 1'000 == 0 ? 6 : 9;
  if (digits == 3 || digits == 6 || digits == 9) {
    long long div = digits == 3 ? 1'000'000 : digits == 6 ? 1'000 : 1;
    // Zero padding keeps the place value: 5'000'000 ns at 3 digits is ".005".
    n = std::snprintf(buf, sizeof buf, ".%0*lld", digits, static_cast<long long>(ns / div));
    out.append(buf, static_cast<size_t>(n));
  }
  out += zulu ? "Z" : "+00:00";
  return out;
}

template <class Duration>
std::string format(sys_time<Duration> t, int fraction_digits, bool zulu) {
  // Rounds down, not toward zero, so one second before 1970 is 1969-12-31 with 23:59:59 left,
  // never a negative time.
  auto day = floor<days>(t);
  // Only the remainder, under a day, becomes nanoseconds; a whole far-off date could overflow 64
  // bits.
  return format(day, duration_cast<nanoseconds>(t - day), fraction_digits, zulu);
}

}  // namespace

std::string rfc3339(system_clock::time_point t, int fraction_digits, bool zulu) {
  return format(t, fraction_digits, zulu);
}

std::string rfc3339(sys_time<microseconds> t, int fraction_digits, bool zulu) {
  return format(t, fraction_digits, zulu);
}

std::string now_rfc3339(int fraction_digits) {
  return rfc3339(system_clock::now(), fraction_digits);
}

}  // namespace zindo::core
