// The throwaway cluster that every database test relies on: password-checked, with pgvector.
#include <gtest/gtest.h>

#include "core/tests/support/test_support.hpp"

namespace {

TEST(PgFixture, FreshDatabaseHasPgvectorAndChecksPasswords) {
  ZINDO_REQUIRE_PG(url);
  EXPECT_EQ(zindo::testing::pg_exec(url, "CREATE EXTENSION IF NOT EXISTS vector"), "");
  EXPECT_EQ(zindo::testing::pg_exec(url, "SELECT '[1,2,3]'::vector <=> '[1,2,4]'::vector"), "");
  auto at = url.find('@');
  auto colon = url.rfind(':', at);
  std::string wrong = url.substr(0, colon + 1) + "wrong-password" + url.substr(at);
  EXPECT_NE(zindo::testing::pg_exec(wrong, "SELECT 1"), "");
}

}  // namespace
