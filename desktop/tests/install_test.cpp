// `cmake --install` of this build tree into a temporary DESTDIR, as `make install` runs it: the
// two programs side by side, a valid desktop entry pointing at the installed program, the
// icons in the hicolor theme, and a desktop program that leaves the libraries of single
// features (HTTP, PostgreSQL, sound, speech, digests) to their first use.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/tests/support/test_support.hpp"

namespace zindo::desktop {
namespace {

namespace fs = std::filesystem;

TEST(InstallTree, PutsTheProgramsTheDesktopEntryAndTheIconsInPlace) {
  testing::TempDir dest;
  const std::string prefix = "/opt/zindo-install-test";
  core::process::Options o;
  o.set_env = {{"DESTDIR", dest.path().string()}};
  auto ran = core::process::run({ZINDO_CMAKE, "--install", ZINDO_BUILD_DIR, "--prefix", prefix}, o);
  ASSERT_TRUE(ran);
  ASSERT_EQ(ran->exit_code, 0) << ran->out << ran->err;
  const fs::path root = dest.path().string() + prefix;

  for (const char* program : {"zindo-desktop", "zindo-mcp", "zindo-pane-supervisor"}) {
    fs::path p = root / "bin" / program;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << p;
    EXPECT_EQ(::access(p.c_str(), X_OK), 0) << p;
  }
  // The installed program finds its libraries on its own: it runs and answers. It runs in a
  // home of its own, and its embedder never reaches the model hub, so that it leaves nothing
  // in the machine's.
  testing::TempDir home;
  core::process::Options bare;
  bare.unset_env = {"ZINDO_KG_URL", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
  bare.set_env = {{"HOME", home.path().string()}, {"ZINDO_EMBED_HUB", "http://127.0.0.1:1"}};
  auto mcp = core::process::run({(root / "bin" / "zindo-mcp").string(), "migrate"}, bare);
  ASSERT_TRUE(mcp);
  EXPECT_NE(mcp->err.find("Local graph credentials are unavailable"), std::string::npos)
      << mcp->err;

  // The libraries only some features use are opened on first use, so the dynamic loader
  // binds none of them when the desktop starts.
  auto libs = core::process::run({"ldd", (root / "bin" / "zindo-desktop").string()});
  ASSERT_TRUE(libs);
  EXPECT_EQ(libs->exit_code, 0) << libs->err;
  EXPECT_EQ(libs->out.find("not found"), std::string::npos) << libs->out;
  for (const char* lazy :
       {"libcurl.so", "libpq.so", "libpulse.so", "libwhisper.so", "libggml", "libcrypto.so"})
    EXPECT_EQ(libs->out.find(lazy), std::string::npos) << lazy << " in\n" << libs->out;

  const fs::path entry = root / "share" / "applications" / "zindo.desktop";
  ASSERT_TRUE(fs::is_regular_file(entry));
  std::string text = testing::read_file(entry);
  EXPECT_NE(text.find("\nExec=" + prefix + "/bin/zindo-desktop\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=zindo\n"), std::string::npos) << text;
  if (fs::exists("/usr/bin/desktop-file-validate")) {
    auto valid = core::process::run({"/usr/bin/desktop-file-validate", entry.string()});
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->exit_code, 0) << valid->out << valid->err;
    EXPECT_EQ(valid->out, "");
  }

  const fs::path hicolor = root / "share" / "icons" / "hicolor";
  EXPECT_NE(testing::read_file(hicolor / "scalable" / "apps" / "zindo.svg").find("<svg"),
            std::string::npos);
  for (unsigned size : {32u, 64u, 128u, 256u}) {
    auto s = std::to_string(size);
    EXPECT_EQ(testing::png_size(testing::read_file(hicolor / (s + "x" + s) / "apps" / "zindo.png")),
              std::pair(size, size))
        << size;
  }
}

}  // namespace
}  // namespace zindo::desktop
