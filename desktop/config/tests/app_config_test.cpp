/*
 * Pins the values the application is configured with: window geometry, identity, content policy
 * and version parsing.
 */
#include "desktop/config/app_config.hpp"

#include <gtest/gtest.h>

namespace zindo::desktop::config {
namespace {

TEST(AppConfig, MainWindowAndIdentity) {
  auto ctx = app_context(embedded_assets());
  EXPECT_EQ(ctx.config.product_name, "zindo");
  EXPECT_EQ(ctx.config.identifier, "app.zindo.desktop");
  EXPECT_EQ(ctx.package.version, (SemVer{0, 7, 50}));
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 880);
  EXPECT_EQ(w.min_height, 560);
  EXPECT_FALSE(w.max_width);
  EXPECT_EQ(w.background_color, (Rgba{0x12, 0x12, 0x12, 0xFF}));
  EXPECT_EQ(ctx.default_icon.rgba.size(), 4096u);
  // Counts distinct command keys, so a change to the capabilities or the catalogue that adds or
  // removes one must update this number.
  EXPECT_EQ(ctx.authority.table().allowed.size(), 113u);
}

TEST(AppConfig, PolicyHasSixDirectivesInOrder) {
  auto csp = content_security_policy();
  EXPECT_TRUE(
      csp.starts_with("default-src 'self'; script-src 'self'; style-src 'self' "
                      "'unsafe-inline'; img-src 'self' https: data:; connect-src 'self' "
                      "https://api.github.com"));
  EXPECT_TRUE(csp.ends_with("; font-src 'self' data:"));
  // Five separators mean six directives with no trailing semicolon.
  EXPECT_EQ(std::count(csp.begin(), csp.end(), ';'), 5);
  // The spaces on both sides show that it stands as a whole source between others.
  EXPECT_NE(csp.find(" wss://*.ably-realtime.com "), std::string::npos);
}

TEST(AppConfig, SemverParsing) {
  EXPECT_EQ(parse_semver("0.7.50"), (SemVer{0, 7, 50}));
  // Besides wrong part counts, this covers a leading zero, an empty pre-release after "-" and a
  // leading space.
  for (auto bad : {"", "0.7", "0.7.50.1", "a.b.c", "0.07.1", "1.2.3-", " 1.2.3"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

}  // namespace
}  // namespace zindo::desktop::config
