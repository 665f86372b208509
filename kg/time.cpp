/*
 * Reads two text forms of an instant and leaves the writing to core::rfc3339. Both parsers walk
 * the text with a Cursor, collect plain integers, let fraction read what follows the dot, and let
 * build check the ranges and apply the offset. A carry out of the fraction is added last, once the
 * instant exists. parse_rfc3339 returns the reason for the failure, while parse_db_time drops it
 * and quotes the whole text.
 */
#include "kg/time.hpp"

#include <cstdio>

#include "core/rfc3339.hpp"

namespace zindo::kg {
namespace {

using namespace std::chrono;
using core::fail;

constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kShort = "premature end of input";
constexpr const char* kTrailing = "trailing input";
constexpr const char* kRange = "input is out of range";

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// A cursor over the text with the reader's failure reasons.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  const char* error = nullptr;

  bool at_end() const { return i >= s.size(); }
  // Exactly n digits.
  bool number(int n, int& out) {
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (at_end()) return error = kShort, false;
      if (!digit(s[i])) return error = kInvalid, false;
      out = out * 10 + (s[i++] - '0');
    }
    return true;
  }
  bool expect(char c) {
    if (at_end()) return error = kShort, false;
    if (s[i] != c) return error = kInvalid, false;
    ++i;
    return true;
  }
};

// Checks the fields and builds the instant; false when a field is out of range.
bool build(int y, int mo, int d, int h, int mi, int sec, int64_t micros, int offset_minutes,
           Timestamp& out) {
  // Only upper bounds are tested for the time of day, since the digit readers cannot give a
  // negative. Second 60 passes and the sum below rolls it over: 23:59:60 becomes 00:00:00 of the
  // next day.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return false;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return false;
  // The offset is subtracted to reach UTC: 10:00 at +02:00 loses 120 minutes and becomes 08:00.
  out = Timestamp(sys_days(ymd).time_since_epoch()) + hours(h) + minutes(mi) + seconds(sec) +
        microseconds(micros) - minutes(offset_minutes);
  return true;
}

// Reads ".ddd…" and returns microseconds, rounding digits beyond the sixth.
bool fraction(Cursor& c, int64_t& micros, bool& carry) {
  micros = 0;
  carry = false;
  if (c.at_end() || c.s[c.i] != '.') return true;
  ++c.i;
  int n = 0;
  // Stays -1 with six digits or fewer, so nothing is rounded. Only the seventh digit decides;
  // later ones are consumed and ignored.
  int round_digit = -1;
  while (!c.at_end() && digit(c.s[c.i])) {
    if (n < 6) {
      micros = micros * 10 + (c.s[c.i] - '0');
    } else if (n == 6) {
      round_digit = c.s[c.i] - '0';
    }
    ++n;
    ++c.i;
  }
  if (n == 0) {
    c.error = c.at_end() ? kShort : kInvalid;
    return false;
  }
  // ".5" leaves micros at 5 and n at 1, and five more factors of ten make it 500000.
  for (int k = n; k < 6; ++k) micros *= 10;
  if (round_digit >= 5) ++micros;
  // ".9999995" reads as 999999 and rounds up to 1000000, a whole second. The caller adds it to the
  // finished instant, so it can run over into the next minute, day or year.
  if (micros == 1'000'000) {
    micros = 0;
    carry = true;
  }
  return true;
}

}  // namespace

std::string format_time(Timestamp t, bool zulu) {
  return core::rfc3339(t, core::kShortestFraction, zulu);
}

core::Result<Timestamp> parse_db_time(std::string_view text) {
  auto bad = [&] { return fail("cannot read the timestamp \"" + std::string(text) + "\""); };
  Cursor c{text};
  // Years may have more than four digits; "BC" dates and infinities are not graph times.
  int y = 0, digits = 0;
  while (!c.at_end() && digit(text[c.i])) {
    y = y * 10 + (text[c.i++] - '0');
    if (++digits > 6) return bad();
  }
  int mo, d, h, mi, sec;
  if (digits < 4 || !c.expect('-') || !c.number(2, mo) || !c.expect('-') || !c.number(2, d) ||
      !c.expect(' ') || !c.number(2, h) || !c.expect(':') || !c.number(2, mi) || !c.expect(':') ||
      !c.number(2, sec))
    return bad();
  int64_t micros;
  bool carry;
  if (!fraction(c, micros, carry)) return bad();
  int offset = 0;
  // No offset at all counts as UTC. Otherwise "+00", "+05:30" and "+05:30:00" are all accepted,
  // but seconds other than zero are refused, because build takes whole minutes.
  if (!c.at_end()) {
    char sign = text[c.i++];
    if (sign != '+' && sign != '-') return bad();
    int oh = 0, om = 0, os = 0;
    if (!c.number(2, oh)) return bad();
    if (!c.at_end() && !(c.expect(':') && c.number(2, om))) return bad();
    if (!c.at_end() && !(c.expect(':') && c.number(2, os))) return bad();
    if (!c.at_end()) return bad();
    offset = (oh * 60 + om) * (sign == '-' ? -1 : 1);
    if (os != 0) return bad();
  }
  Timestamp t;
  if (!build(y, mo, d, h, mi, sec, micros, offset, t)) return bad();
  if (carry) t += seconds(1);
  return t;
}

core::Result<Timestamp> parse_rfc3339(std::string_view text) {
  Cursor c{text};
  int y, mo, d, h, mi, sec;
  if (!c.number(4, y) || !c.expect('-') || !c.number(2, mo) || !c.expect('-') || !c.number(2, d))
    return fail(c.error);
  if (c.at_end()) return fail(kShort);
  char sep = text[c.i];
  if (sep != 'T' && sep != 't' && sep != ' ') return fail(kInvalid);
  ++c.i;
  if (!c.number(2, h) || !c.expect(':') || !c.number(2, mi) || !c.expect(':') || !c.number(2, sec))
    return fail(c.error);
  int64_t micros;
  bool carry;
  if (!fraction(c, micros, carry)) return fail(c.error);
  if (c.at_end()) return fail(kShort);
  int offset = 0;
  char z = text[c.i];
  if (z == 'Z' || z == 'z') {
    ++c.i;
  } else if (z == '+' || z == '-') {
    ++c.i;
    int oh, om;
    if (!c.number(2, oh) || !c.expect(':') || !c.number(2, om)) return fail(c.error);
    if (oh > 23 || om > 59) return fail(kRange);
    offset = (oh * 60 + om) * (z == '-' ? -1 : 1);
  } else {
    return fail(kInvalid);
  }
  // A date or time field out of range is only found by build below, so a text with both faults
  // reports the trailing input.
  if (!c.at_end()) return fail(kTrailing);
  Timestamp t;
  if (!build(y, mo, d, h, mi, sec, micros, offset, t)) return fail(kRange);
  if (carry) t += seconds(1);
  return t;
}

}  // namespace zindo::kg
