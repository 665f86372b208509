// Compiled by the tests, never linked: with DROP_RESULT defined a Result is dropped unseen,
// which must not compile; without it the same calls compile.
#include "core/result.hpp"

namespace {

zindo::core::Result<int> parse() {
  return 1;
}

zindo::core::Result<> check() {
  int v = ZTRY(parse());
  if (v != 1) return zindo::core::fail("unexpected");
  return {};
}

}  // namespace

int use() {
#ifdef DROP_RESULT
  check();
#else
  (void)check();
#endif
  return parse().value_or(0);
}
