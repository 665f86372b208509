/*
 * Tests the log filter's text form and the path of a record from a log call through the filter to
 * the sink. A filter is a comma-separated list of target=level directives, with a bare level as
 * the default for other targets.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

namespace zindo::core::log {
namespace {

TEST(LogFilter, DirectivesMatchByPathPrefix) {
  // A directive covers its own target and whatever follows it after "::". A target that no
  // directive covers is silent when there is no bare level.
  auto f = Filter::parse("zindo_desktop_lib=debug,zindo_core=debug,zindo_pty=debug");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled("zindo_core", Level::Debug));
  EXPECT_TRUE(f->enabled("zindo_core::db", Level::Debug));
  EXPECT_FALSE(f->enabled("zindo_core::db", Level::Trace));
  EXPECT_FALSE(f->enabled("zindo_core_extra", Level::Error));  // not a path continuation
  EXPECT_FALSE(f->enabled("hyper", Level::Error));             // no default level
}

TEST(LogFilter, MostSpecificDirectiveWinsAndBareLevelIsDefault) {
  // Spaces around a directive are ignored. zindo_core::db::pool matches two directives and takes
  // the longer one, trace, while zindo_core::paths is left with info.
  auto f = Filter::parse("warn, zindo_core=info ,zindo_core::db=trace");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled("other", Level::Warn));
  EXPECT_FALSE(f->enabled("other", Level::Info));
  EXPECT_FALSE(f->enabled("zindo_core::paths", Level::Debug));
  EXPECT_TRUE(f->enabled("zindo_core::db::pool", Level::Trace));
}

TEST(LogFilter, OffSilencesATargetOrEverything) {
  // The longer directive wins here too, so git still logs under a parent that is off.
  auto f = Filter::parse("zindo_desktop_lib=off,zindo_desktop_lib::git=warn,info");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->enabled("zindo_desktop_lib", Level::Error));
  EXPECT_FALSE(f->enabled("zindo_desktop_lib::commands", Level::Error));
  EXPECT_TRUE(f->enabled("zindo_desktop_lib::git", Level::Warn));
  EXPECT_TRUE(f->enabled("zindo_core", Level::Info));
  auto all = Filter::parse("OFF");
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->enabled("zindo_core", Level::Error));
  // The variable's text parses, so the fallback passed to from_env is not used.
  setenv("ZINDO_TEST_LOG_FILTER", "zindo_core=off", 1);
  EXPECT_FALSE(Filter::from_env("ZINDO_TEST_LOG_FILTER", "zindo_core=debug")
                   .enabled("zindo_core", Level::Error));
  unsetenv("ZINDO_TEST_LOG_FILTER");
}

TEST(LogFilter, UnparsableTextFallsBackToTheDefault) {
  // An empty text, an unknown level, a space inside a target and a missing target.
  for (const char* bad : {"", "zindo=loud", "a b=info", "=info"})
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  // One bad level discards the whole text: zindo_core is then silent even for errors, and only the
  // fallback's directive counts.
  setenv("ZINDO_TEST_LOG_FILTER", "zindo_core=verbose", 1);
  auto f = Filter::from_env("ZINDO_TEST_LOG_FILTER", "zindo_mcp=info");
  EXPECT_TRUE(f.enabled("zindo_mcp::tools", Level::Info));
  EXPECT_FALSE(f.enabled("zindo_core", Level::Error));
  unsetenv("ZINDO_TEST_LOG_FILTER");
}

TEST(Log, RecordsReachTheSinkWithFields) {
  std::vector<Record> got;
  init(*Filter::parse("zindo_core=info"), [&](const Record& r) { got.push_back(r); });
  info("zindo_core::db", "reclaimed", {{"freed_bytes", "4096"}, {"dir", "/tmp/a b"}});
  debug("zindo_core::db", "hidden");
  ASSERT_EQ(got.size(), 1u);
  std::string line = format(got[0]);
  // A value with a space is quoted, a plain one is not, and the record ends its own line.
  EXPECT_NE(line.find("INFO zindo_core::db: reclaimed freed_bytes=4096 dir=\"/tmp/a b\"\n"),
            std::string::npos)
      << line;
  // The installed sink holds a reference to `got`, so it must be replaced before this test
  // returns.
  init(Filter{}, nullptr);
}

}  // namespace
}  // namespace zindo::core::log
