// The real zindo-desktop under Xvfb when its set-up fails: the "zindo can't start" dialog
// shows on its own, and the main window, whose page starts loading before set-up, never
// appears.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "core/tests/support/test_support.hpp"
#include "frontend/tests/display_support.hpp"

namespace zindo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How many visible windows of the display have exactly this title.
int visible_windows(const std::string& display, const std::string& title) {
  std::string cmd =
      "DISPLAY=:" + display + " xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  int lines = 0;
  for (int c; (c = std::fgetc(p)) != EOF;) lines += c == '\n';
  ::pclose(p);
  return lines;
}

TEST(StartupEndToEnd, AFailedSetUpShowsItsDialogAndNoMainWindow) {
  if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool missing";
  pid_t xvfb = -1;
  std::string display = testing::start_xvfb(xvfb);
  ASSERT_FALSE(display.empty());
  testing::TempDir tmp;
  testing::write_file(tmp.path() / "plain-file", "x");
  pid_t app =
      testing::spawn_process({ZINDO_DESKTOP_BIN},
                             {"DISPLAY=:" + display, "HOME=" + tmp.path().string(),
                              "ZINDO_DATA_DIR=" + (tmp.path() / "plain-file" / "data").string(),
                              "XDG_DATA_HOME=" + (tmp.path() / "share").string(),
                              "XDG_CACHE_HOME=" + (tmp.path() / "cache").string()},
                             -1, true);
  ASSERT_GT(app, 0);
  bool dialog = false;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !dialog && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms))
    dialog = visible_windows(display, "zindo can.t start") == 1;
  EXPECT_TRUE(dialog);
  // Long enough for the page to have loaded had the window been shown.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(visible_windows(display, "zindo"), 0);
  testing::stop_process(app);
  testing::stop_process(xvfb);
}

}  // namespace
}  // namespace zindo
