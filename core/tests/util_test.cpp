/*
 * Checks helpers for identifiers, timestamps, base64, hashing, error passing, UTF-8 and escaping
 * against fixed expectations. The tests share no state, and nearly all call a function directly
 * with literal input. One identifier test forks instead: the child blocks a system call for
 * itself, sends its results through a pipe and tells setup failures apart by exit code, and the
 * parent checks both. The functions half and quarter serve to drive the ZTRY macros through
 * success, plain propagation and added context.
 */
#include "core/util.hpp"

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <set>

#include "core/result.hpp"
#include "core/rfc3339.hpp"
#include "core/utf8.hpp"

namespace zindo::core {
namespace {

TEST(Uuid, IsVersion4LowerCaseAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = uuid_v4();
    ASSERT_TRUE(is_uuid(u)) << u;
    // Index 14 opens the third group and holds the version. Index 19 opens the fourth, whose top
    // two bits are 10, which leaves 8, 9, a or b.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    for (char c : u) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c)));
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// With the kernel's random source refused (as a seccomp filter can), identifiers still come,
// well formed and distinct, instead of a loop that never ends.
TEST(Uuid, ComesEvenWhenTheRandomSourceFails) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A seccomp filter cannot be taken off again, so it is installed in a child. The child leaves
  // through _exit, which skips the exit handlers and buffers copied from the test process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(20);  // a loop that never ends shows as death by SIGALRM
    // Loads the system call number. On getrandom the jump falls through to the ENOSYS return; any
    // other number skips one statement and is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    // Without no_new_privs, an unprivileged process may not install a filter.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      ::_exit(3);
    char probe;
    // Proves the filter is active; otherwise the test could pass with the random source still
    // working.
    if (::syscall(__NR_getrandom, &probe, 1, 0) != -1 || errno != ENOSYS) ::_exit(4);
    std::string out;
    for (int i = 0; i < 3; ++i) out += uuid_v4() + "\n";
    // Three lines of 37 bytes make 111, which fits the pipe's buffer, so the child can finish
    // before the parent reads.
    ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 5);
  }
  ::close(fds[1]);
  std::string text;
  char chunk[256];
  // The read returns 0 only when no write end is open, which is why the parent closes its own copy
  // first.
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::set<std::string> seen;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string u = text.substr(at, nl - at);
    EXPECT_TRUE(is_uuid(u) && u[14] == '4') << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 3u) << text;
}

TEST(Rfc3339, FormatsUtcWithFractions) {
  using namespace std::chrono;
  system_clock::time_point t{seconds{1700000000} + milliseconds{123}};
  EXPECT_EQ(rfc3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(rfc3339(t, 3), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(rfc3339(t, 6), "2023-11-14T22:13:20.123000Z");
  // One millisecond before the epoch must round down to second -1 with fraction .999, not towards
  // zero.
  EXPECT_EQ(rfc3339(system_clock::time_point{} - milliseconds{1}, 3), "1969-12-31T23:59:59.999Z");
  // 123 ms plus 456789 ns is 123456789 ns, so all nine digits are used.
  EXPECT_EQ(rfc3339(t + nanoseconds{456789}, 9), "2023-11-14T22:13:20.123456789Z");
}

TEST(Rfc3339, ShortestFractionAndOffsetForms) {
  using namespace std::chrono;
  struct Case {
    microseconds since_epoch;
    const char* zulu;
  };
  const sys_days day = sys_days{2024y / 5 / 1};
  for (const auto& c : std::vector<Case>{
           {hours{10}, "2024-05-01T10:00:00Z"},
           {hours{10} + milliseconds{500}, "2024-05-01T10:00:00.500Z"},
           {hours{10} + microseconds{250}, "2024-05-01T10:00:00.000250Z"},
       }) {
    sys_time<microseconds> t = day + c.since_epoch;
    // The fraction grows in groups of three digits: 500 ms gives .500 rather than .5, and 250 µs
    // needs six digits.
    EXPECT_EQ(rfc3339(t, kShortestFraction), c.zulu);
  }
  // The false argument writes the UTC offset as +00:00 instead of Z.
  EXPECT_EQ(rfc3339(sys_time<microseconds>{day}, 0, false), "2024-05-01T00:00:00+00:00");
  // Years before 1000 keep four digits; the far end of the range does not overflow.
  EXPECT_EQ(rfc3339(sys_time<microseconds>{sys_days{year{999} / 1 / 2}}), "0999-01-02T00:00:00Z");
  // A signed 64-bit count of nanoseconds ends in the year 2262, so this date is held in
  // microseconds.
  EXPECT_EQ(rfc3339(sys_time<microseconds>{sys_days{year{9999} / 12 / 31}} + hours{23}),
            "9999-12-31T23:00:00Z");
  system_clock::time_point nanos{seconds{1700000000} + nanoseconds{1}};
  EXPECT_EQ(rfc3339(nanos, kShortestFraction), "2023-11-14T22:13:20.000000001Z");
}

TEST(Base64, RoundTripsAndRejectsGarbage) {
  struct Case {
    std::string plain, coded;
  };
  // The lengths cover each remainder modulo three, hence two, one or no padding signs. The last
  // input gives its length because a plain literal would end at the leading NUL; bytes 00 ff 10
  // split into 0, 15, 60, 16, which is AP8Q.
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg=="},
                                         {"fo", "Zm8="},
                                         {"foo", "Zm9v"},
                                         {std::string("\0\xff\x10", 3), "AP8Q"}}) {
    EXPECT_EQ(base64_encode(c.plain), c.coded);
    EXPECT_EQ(base64_decode(c.coded), c.plain);
  }
  // Padding may be left out entirely, but a partial one, as in "Zg=", is refused. A lone "Z"
  // carries six bits, too few for a byte.
  EXPECT_EQ(base64_decode("Zg"), "f");
  EXPECT_FALSE(base64_decode("Z"));
  EXPECT_FALSE(base64_decode("Zm9v!"));
  EXPECT_FALSE(base64_decode("Zg="));
}

TEST(Fnv1a, KnownVectors) {
  EXPECT_EQ(fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a64_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a64_hex("foobar"), "85944171f73967e8");
}

Result<int> half(int v) {
  if (v % 2) return fail("odd: " + std::to_string(v));
  return v / 2;
}
Result<int> quarter(int v) {
  // On failure ZTRY returns half's error from quarter unchanged; on success it yields the value.
  int h = ZTRY(half(v));
  return ZTRY_CTX(half(h), "cannot quarter");
}

TEST(ResultMacros, PropagateAndWrap) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(3).error().message, "odd: 3");
  // 6 halves to 3, so the second call fails: the context becomes the message and the original
  // error moves into causes. With 3 the first call fails and no context is added.
  auto e = quarter(6).error();
  EXPECT_EQ(e.message, "cannot quarter");
  ASSERT_EQ(e.causes.size(), 1u);
  EXPECT_EQ(e.causes[0], "odd: 3");
}

}  // namespace
}  // namespace zindo::core

namespace zindo::core {
namespace {

TEST(Utf8, DecodesAndRejectsMalformedSequences) {
  // Characters of one, two, three and four bytes, so the index must end at 10.
  std::string_view s = "a\xc2\xb7\xe2\x9c\xb3\xf0\x9f\x98\x80";
  size_t i = 0;
  EXPECT_EQ(utf8_next(s, i), U'a');
  EXPECT_EQ(utf8_next(s, i), U'\u00b7');
  EXPECT_EQ(utf8_next(s, i), U'\u2733');
  EXPECT_EQ(utf8_next(s, i), U'\U0001F600');
  EXPECT_EQ(i, s.size());
  EXPECT_TRUE(is_valid_utf8(s));
  // In order: a byte that never occurs in UTF-8, an overlong slash, a cut-off sequence, a
  // surrogate and an overlong NUL.
  for (std::string_view bad : {"\xff", "\xc0\xaf", "\xe2\x9c", "\xed\xa0\x80", "\xe0\x80\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    size_t j = 0;
    EXPECT_FALSE(utf8_next(bad, j));
    // A failed decode still moves on by one byte, so a caller's loop makes progress and can resume
    // at the next byte.
    EXPECT_EQ(j, 1u);
  }
  // A fault found after the text has gone back to plain ASCII, in a word or its tail.
  const std::string run(13, 'a');
  for (const std::string& bad : {"\xc2\xb7" + run + "\xff", "\xc2\xb7" + run + "\xe2\x9c",
                                 run + "\xe2\x9c\xb3" + run + "\xc0\xaf" + run})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  EXPECT_TRUE(is_valid_utf8("\xc2\xb7" + run + "\xe2\x9c\xb3" + run + "\xf0\x9f\x98\x80"));
}

}  // namespace
}  // namespace zindo::core

namespace zindo::core {
namespace {

TEST(EscapeDebug, ControlCharactersBecomeEscapesOnOneLine) {
  struct Case {
    std::string in;
    bool quotes;
    std::string out;
  };
  // The flag affects double quotes alone; backslashes are escaped even when it is false. The
  // explicit length 4 keeps the trailing NUL in the input. Bytes c2 85 are the control character
  // U+0085 and are escaped by code point, while a printable é passes through.
  for (const auto& c : std::vector<Case>{
           {"plain text", true, "plain text"},
           {"a\nb\r\tc\\", false, "a\\nb\\r\\tc\\\\"},
           {std::string("nul\0", 4), false, "nul\\0"},
           {"\x1b[31mred\x7f", false, "\\u{1b}[31mred\\u{7f}"},
           {"say \"hi\"", true, "say \\\"hi\\\""},
           {"say \"hi\"", false, "say \"hi\""},
           {"c1 \xc2\x85 end, é stays", false, "c1 \\u{85} end, é stays"},
       })
    EXPECT_EQ(escape_debug(c.in, c.quotes), c.out) << c.in;
}

}  // namespace
}  // namespace zindo::core
