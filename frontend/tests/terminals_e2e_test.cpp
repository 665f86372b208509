// The terminal applications as the real program lists them: desktop entries in a private XDG
// data folder, their icons drawn by the desktop's GTK icon theme (or read from an image file)
// as 64-pixel PNG data URLs, and a stand-in terminal started in the chosen folder.
#include <sys/stat.h>

#include <thread>

#include "core/util.hpp"
#include "frontend/tests/e2e_support.hpp"

namespace zindo {
namespace {

using namespace e2e;

TEST(TerminalsEndToEnd, DesktopEntriesWithThemeIconsAndAStartInTheFolder) {
  if (!have_display_tools()) GTEST_SKIP() << "Xvfb or WebKitWebDriver missing";
  App app;
  const fs::path share = app.tmp.path() / "share";
  const fs::path bin = app.tmp.path() / "bin";
  const fs::path log = app.tmp.path() / "kitty.log";
  fs::create_directories(share / "applications");
  fs::create_directories(bin);
  // A large image file as the icon: it comes back scaled to 64 pixels.
  const fs::path big = fs::path(ZINDO_SOURCE_DIR) / "desktop/share/icons/zindo-256.png";
  testing::write_file(share / "applications" / "kitty.desktop",
                      "[Desktop Entry]\nType=Application\nName=kitty\nExec=kitty\n"
                      "Icon=utilities-terminal\nCategories=System;TerminalEmulator;\n");
  testing::write_file(share / "applications" / "zterm.desktop",
                      "[Desktop Entry]\nType=Application\nName=Z Term\nExec=kitty\nIcon=" +
                          big.string() + "\nCategories=TerminalEmulator;\n");
  testing::write_file(bin / "kitty", "#!/bin/sh\nprintf '%s\\n' \"$PWD\" \"$@\" > '" +
                                         log.string() + ".tmp' && mv '" + log.string() + ".tmp' '" +
                                         log.string() + "'\n");
  ::chmod((bin / "kitty").c_str(), 0755);
  app.env.push_back("XDG_DATA_DIRS=" + share.string() + ":/usr/share");
  app.env.push_back("PATH=" + bin.string() + ":" + std::getenv("PATH"));
  ASSERT_TRUE(app.start());
  Session& s = app.s();
  ASSERT_TRUE(s.wait_for("[data-testid=view-settings]"));

  Json listed = s.invoke("list_terminal_apps");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  std::map<std::string, Json> by_id;
  for (const auto& a : listed["ok"]) by_id[a["id"].get<std::string>()] = a;
  ASSERT_TRUE(by_id.contains("kitty") && by_id.contains("zterm")) << listed.dump();
  EXPECT_EQ(by_id["kitty"]["path"], (bin / "kitty").string());
  for (const char* id : {"kitty", "zterm"}) {
    const Json& icon = by_id[id]["icon"];
    ASSERT_TRUE(icon.is_string()) << id << " " << listed.dump();
    std::string uri = icon.get<std::string>();
    const std::string prefix = "data:image/png;base64,";
    ASSERT_TRUE(uri.starts_with(prefix)) << id;
    auto png = core::base64_decode(uri.substr(prefix.size()));
    ASSERT_TRUE(png) << id;
    auto [w, h] = testing::png_size(*png);
    EXPECT_TRUE(w > 0 && h > 0 && w <= 64 && h <= 64) << id << " " << w << "x" << h;
    if (std::string(id) == "zterm") {
      EXPECT_EQ(w, 64u);
    }
  }

  const fs::path dir = app.tmp.path() / "work dir";
  fs::create_directories(dir);
  Json opened = s.invoke("open_terminal_at", {{"appId", "kitty"}, {"dir", dir.string()}});
  EXPECT_TRUE(opened.contains("ok")) << opened.dump();
  ASSERT_TRUE(wait_until([&] { return fs::exists(log); }));
  EXPECT_EQ(testing::read_file(log), dir.string() + "\n--directory\n" + dir.string() + "\n");
}

}  // namespace
}  // namespace zindo
