/*
 * Checks the renaming of an application bundle to zindo.app, given only the path of the program
 * inside it. Each test lays out small bundles in a temporary folder and passes a callback that
 * records or forbids registration. A rename yields the program's new path and registers the new
 * bundle once; a refusal yields nothing and does not call back.
 */
#include "desktop/bundle.hpp"

#include <gtest/gtest.h>

#include "core/tests/support/test_support.hpp"

namespace zindo::desktop {
namespace {

namespace fs = std::filesystem;

fs::path make_bundle(const fs::path& parent, const std::string& name,
                     const std::string& macos = "MacOS") {
  fs::path exe = parent / name / "Contents" / macos / "zindo-desktop";
  testing::write_file(exe, "#!/bin/sh\n");
  return exe;
}

TEST(LegacyBundle, RenamesAndReportsTheNewProgramPath) {
  // The old name is matched without regard to case.
  for (std::string name : {"kestomar.app", "KESTOMAR.APP", "Kestomar.app"}) {
    testing::TempDir apps;
    fs::path exe = make_bundle(apps.path(), name);
    std::vector<fs::path> registered;
    auto moved = rename_bundle_of(exe, [&](const fs::path& p) { registered.push_back(p); });
    ASSERT_TRUE(moved) << name;
    EXPECT_EQ(*moved, apps.path() / "zindo.app" / "Contents" / "MacOS" / "zindo-desktop");
    EXPECT_TRUE(fs::exists(*moved));
    EXPECT_FALSE(fs::exists(apps.path() / name));
    EXPECT_EQ(registered, std::vector<fs::path>{apps.path() / "zindo.app"});
  }
}

TEST(LegacyBundle, LeavesEverythingElseAlone) {
  testing::TempDir apps;
  auto never = [](const fs::path&) { ADD_FAILURE() << "registered"; };
  EXPECT_FALSE(rename_bundle_of(make_bundle(apps.path(), "zindo.app"), never));
  // The inner folder, unlike the bundle's name, must match by case: "macos" is refused.
  EXPECT_FALSE(rename_bundle_of(make_bundle(apps.path() / "b", "kestomar.app", "macos"), never));
  EXPECT_FALSE(rename_bundle_of(apps.path() / "bin" / "zindo-desktop", never));
  EXPECT_FALSE(rename_bundle_of(make_bundle(apps.path() / "c", "kestomar.bundle"), never));

  // A zindo.app beside it, even a dangling link, is never overwritten.
  fs::path exe = make_bundle(apps.path() / "d", "kestomar.app");
  // The link's target does not exist, so a check that follows links would take the name for free.
  fs::create_symlink(apps.path() / "nowhere", apps.path() / "d" / "zindo.app");
  EXPECT_FALSE(rename_bundle_of(exe, never));
  EXPECT_TRUE(fs::exists(exe));
}

}  // namespace
}  // namespace zindo::desktop
