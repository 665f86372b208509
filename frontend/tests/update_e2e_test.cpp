// The update notice of the real program against a loopback release feed: the offered version
// and notes show, and a file signed by a key other than the program's is refused on screen
// with the program file left as it was.
#include "core/util.hpp"
#include "desktop/tests/loopback_feed.hpp"
#include "frontend/tests/e2e_support.hpp"

namespace zindo {
namespace {

using namespace e2e;

TEST(UpdateEndToEnd, OfferedVersionShowsAndAnUntrustedFileIsRefused) {
  if (!have_display_tools()) GTEST_SKIP() << "Xvfb or WebKitWebDriver missing";
  testing::Feed feed;
  // Not a signature by the program's key: the download must be refused.
  const std::string stranger = core::base64_encode(
      "untrusted comment: signature from another key\n" +
      core::base64_encode("ED" + std::string(8, '\x01') + std::string(64, '\x02')) +
      "\ntrusted comment: timestamp:0\n" + core::base64_encode(std::string(64, '\x03')) + "\n");
  feed.put("/file", "not the program");
  feed.put(
      "/latest.json",
      Json{{"version", "0.7.51"},
           {"notes", "Panes remember their size"},
           {"pub_date", "2026-12-01T10:00:00Z"},
           {"platforms", {{"linux-x86_64", {{"url", feed.url("/file")}, {"signature", stranger}}}}}}
          .dump());
  const std::string before = testing::read_file(ZINDO_DESKTOP_BIN);

  App app;
  app.env.push_back("ZINDO_UPDATER_ENDPOINT=" + feed.url("/latest.json"));
  ASSERT_TRUE(app.start());
  Session& s = app.s();
  ASSERT_TRUE(s.wait_for("[data-testid=update-available]"));
  EXPECT_EQ(s.attr_of("[data-testid=update-available]", "data-version"), "0.7.51");
  EXPECT_EQ(s.text_of(".update-notes"), "Panes remember their size");

  ASSERT_TRUE(s.click("[data-testid=update-install]"));
  ASSERT_TRUE(s.wait_for("[data-testid=update-error]"));
  EXPECT_EQ(s.text_of("[data-testid=update-error]"),
            "the update is signed by another key than the configured oneTry again");
  EXPECT_TRUE(testing::read_file(ZINDO_DESKTOP_BIN) == before);
}

}  // namespace
}  // namespace zindo
