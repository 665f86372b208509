// The application shell's synchronous commands, driven through the test driver program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/tests/driver_client.hpp"

namespace zindo::testing {
namespace {

using Json = DesktopDriver::Json;
namespace fs = std::filesystem;

class SyncCommands : public ::testing::Test {
 protected:
  TempHome home;
  TempDir data;
  DesktopDriver driver{data.path()};
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(SyncCommands, CwdAndUnknownNames) {
  char buf[4096];
  ASSERT_TRUE(::getcwd(buf, sizeof buf));
  EXPECT_EQ(driver.call("cwd"), (Json{{"id", 1}, {"ok", buf}}));
  for (std::string name : {"CWD", " cwd", "cwdx"})
    EXPECT_EQ(driver.call(name)["err"], "Command " + name + " not found");
}

TEST_F(SyncCommands, DebugLogCannotForgeRecords) {
  auto a = driver.call("debug_log",
                       {{"msg", "hello\n2026-01-01T00:00:00Z ERROR forged\x1b[2J"}, {"unread", 1}});
  EXPECT_TRUE(a.contains("ok") && a["ok"].is_null()) << a.dump();
  EXPECT_EQ(driver.wait_exit(), 0);
  std::string log = driver.log_text();
  EXPECT_NE(log.find("zindo_desktop_lib::commands: FE hello\\n2026-01-01T00:00:00Z ERROR "
                     "forged\\u{1b}[2J"),
            std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(SyncCommands, AgentPreferenceLivesOwnerOnlyInTheSharedDataDirectory) {
  EXPECT_TRUE(driver.call("get_agent_pref")["ok"].is_null());
  EXPECT_TRUE(driver.call("set_agent_pref", {{"value", "  codex \n"}})["ok"].is_null());
  EXPECT_EQ(driver.call("get_agent_pref")["ok"], "codex");
  fs::path file = home.path() / ".zindo" / "agent";
  EXPECT_EQ(read_file(file), "codex");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(driver.call("set_agent_pref", Json::object())["err"],
            "invalid args `value` for command `set_agent_pref`: command set_agent_pref missing "
            "required key value");
  driver.send(R"({"id":99,"cmd":"set_agent_pref","raw_b64":"AAE="})");
  EXPECT_EQ(driver.answer(99)["err"],
            "invalid args `value` for command `set_agent_pref`: command set_agent_pref expected "
            "a value for key value but the IPC call used a bytes payload");
}

TEST(SyncCommandsAlone, SetAgentPrefWhenDataFolderIsAFile) {
  TempHome home;
  TempDir data;
  write_file(home.path() / ".zindo", "not a folder");
  DesktopDriver driver(data.path());
  auto a = driver.call("set_agent_pref", {{"value", "x"}});
  ASSERT_TRUE(a.contains("err")) << a.dump();
  EXPECT_NE(a["err"].get<std::string>().find("(os error "), std::string::npos) << a.dump();
  EXPECT_TRUE(driver.call("get_agent_pref")["ok"].is_null());
}

// The preference is read and written through the shared data directory, so a legacy folder
// is moved first rather than hidden behind a new empty one.
TEST(SyncCommandsAlone, AgentPreferenceFollowsTheLegacyMove) {
  TempHome home;
  TempDir data;
  write_file(home.path() / ".kestomar" / "agent", "grok\n");
  DesktopDriver driver(data.path());
  EXPECT_EQ(driver.call("get_agent_pref")["ok"], "grok");
  EXPECT_TRUE(driver.call("set_agent_pref", {{"value", "pi"}})["ok"].is_null());
  EXPECT_EQ(read_file(home.path() / ".zindo" / "agent"), "pi");
  EXPECT_FALSE(fs::exists(home.path() / ".kestomar"));
}

TEST_F(SyncCommands, HasClaudeSession) {
  fs::path projects = home.path() / ".claude" / "projects";
  fs::create_directories(projects / "-work-empty");
  write_file(projects / "-work-my.app" / "s.jsonl", "{}");
  write_file(projects / "-work-file", "x");
  struct Case {
    std::string cwd;
    bool want;
  } cases[] = {
      {"/work/empty", false}, {"/work/my.app", true}, {"/work/file", false}, {"/work/none", false}};
  for (const auto& c : cases)
    EXPECT_EQ(driver.call("has_claude_session", {{"cwd", c.cwd}})["ok"], c.want) << c.cwd;
}

TEST_F(SyncCommands, EgressPolicy) {
  Json open_policy = driver.call("egress_policy")["ok"];
  std::vector<std::string> keys;
  for (auto& [k, v] : open_policy.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"restrict", "allow_file", "defaults"}));
  EXPECT_EQ(open_policy["restrict"], false);  // no policy file yet
  EXPECT_EQ(open_policy["allow_file"], "");
  EXPECT_EQ(open_policy["defaults"].size(), 6u);
  write_file(home.path() / ".zindo" / "egress.json", "not json");
  EXPECT_EQ(driver.call("egress_policy")["ok"]["restrict"], true);  // doubt means restricted
}

TEST_F(SyncCommands, ContainerStatusIsDispatched) {
  Json status = driver.call("container_status")["ok"];
  std::vector<std::string> keys;
  for (auto& [k, v] : status.items()) {
    keys.push_back(k);
    EXPECT_TRUE(v.is_boolean()) << k;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "daemon_running", "image_ready"}));
}

TEST_F(SyncCommands, ReadImageFiles) {
  fs::path dir = data.path() / "img";
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  write_file(dir / "a.PNG", png);
  write_file(dir / "notes.txt", "text");
  write_file(dir / "noext", "x");
  write_file(dir / ".png", "hidden, no extension");
  write_file(dir / "b.jpeg", "\xff\xd8\xff\xe0");
  auto a = driver.call(
      "read_image_files",
      {{"paths",
        {(dir / "a.PNG").string(), (dir / "notes.txt").string(), (dir / "noext").string(),
         (dir / ".png").string(), (dir / "b.jpeg").string()}}});
  Json png_bytes = Json::array();
  for (unsigned char ch : png) png_bytes.push_back(ch);
  EXPECT_EQ(a["ok"], (Json::array({Json::array({png_bytes, "png"}),
                                   Json::array({Json::array({0xff, 0xd8, 0xff, 0xe0}), "jpg"})})))
      << a.dump();
  EXPECT_EQ(driver.call("read_image_files", {{"paths", Json::array()}})["ok"], Json::array());
  auto missing = driver.call("read_image_files",
                             {{"paths", {(dir / "a.PNG").string(), (dir / "gone.png").string()}}});
  EXPECT_EQ(missing["err"], "No such file or directory (os error 2)");
  auto nul = driver.call("read_image_files",
                         {{"paths", {(dir / "notes.txt").string() + std::string("\0.png", 5)}}});
  EXPECT_EQ(nul["err"], "file name contained an unexpected NUL byte");
}

// Each kind is recognised by its bytes; anything else named like an image is refused with
// a clear text, and never blocks or grows without end (a pipe, a device, a link to either).
TEST_F(SyncCommands, ReadImageFilesReadsOnlyRegularImageFiles) {
  fs::path dir = data.path() / "kinds";
  struct Good {
    std::string name, bytes, ext;
  };
  const std::string ftyp_heic(
      "\0\0\0\x18"
      "ftypheic\0\0\0\0mif1heic",
      24);
  const std::string ftyp_avif(
      "\0\0\0\x1c"
      "ftypavif\0\0\0\0avifmif1miaf",
      28);
  const std::string ftyp_compat(
      "\0\0\0\x18"
      "ftypmsf1\0\0\0\0hevcmsf1",
      24);
  const std::vector<Good> good = {
      {"a.gif", "GIF89a..", "gif"},
      {"a.bmp", "BM....", "bmp"},
      {"a.tiff", std::string("MM\0*\0\0\0\x08", 8), "tif"},
      {"b.tif", std::string("II*\0", 4), "tif"},
      {"a.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "webp"},
      {"a.svg", "\xef\xbb\xbf<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>",
       "svg"},
      {"a.heic", ftyp_heic, "heic"},
      {"a.heif", ftyp_compat, "heif"},
      {"a.avif", ftyp_avif, "avif"},
  };
  for (const auto& g : good) {
    write_file(dir / g.name, g.bytes);
    auto a = driver.call("read_image_files", {{"paths", {(dir / g.name).string()}}});
    ASSERT_TRUE(a.contains("ok")) << g.name << ": " << a.dump();
    EXPECT_EQ(a["ok"][0][1], g.ext) << g.name;
    EXPECT_EQ(a["ok"][0][0].size(), g.bytes.size()) << g.name;
  }

  write_file(dir / "real.png", std::string("\x89PNG\r\n\x1a\n", 8));
  write_file(dir / "big.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(21 << 20, '\0'));
  write_file(dir / "text.png", "root:x:0:0:root:/root:/bin/bash\n");
  write_file(dir / "png.jpg", std::string("\x89PNG\r\n\x1a\n", 8));
  write_file(dir / "heic.avif", ftyp_heic);
  ASSERT_EQ(::mkfifo((dir / "f.png").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.png");
  fs::create_symlink(dir / "real.png", dir / "link.png");
  fs::create_directories(dir / "folder.png");
  struct Bad {
    std::string name, err;
  };
  const std::vector<Bad> bad = {
      {"f.png", " is not a regular file"},
      {"zero.png", " is a symbolic link, not an image file"},
      {"link.png", " is a symbolic link, not an image file"},
      {"folder.png", " is not a regular file"},
      {"big.png", " is larger than the 20 MiB limit for images"},
      {"text.png", " is not a png image"},
      {"png.jpg", " is not a jpg image"},
      {"heic.avif", " is not a avif image"},
  };
  for (const auto& b : bad) {
    auto a = driver.call("read_image_files",
                         {{"paths", {(dir / "real.png").string(), (dir / b.name).string()}}});
    EXPECT_EQ(a["err"], (dir / b.name).string() + b.err) << a.dump().substr(0, 200);
  }
}

// The read runs on the blocking pool: a slow read does not hold up the commands answered
// on the delivering thread.
TEST_F(SyncCommands, ReadImageFilesRunsOffTheDeliveringThread) {
  fs::path dir = data.path() / "pool";
  write_file(dir / "a.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2 << 20, 'x'));
  Json paths = Json::array();
  paths.push_back((dir / "a.png").string());
  // Both lines in one write: the driver has the second before the first can be answered.
  driver.send(Json{{"id", 50}, {"cmd", "read_image_files"}, {"args", {{"paths", paths}}}}.dump() +
              "\n" + R"({"id":51,"cmd":"cwd"})");
  ASSERT_TRUE(driver.answer(50).contains("ok"));
  std::vector<int> order;
  for (const auto& l : driver.lines())
    if (l.contains("id")) order.push_back(l["id"].get<int>());
  EXPECT_EQ(order, (std::vector<int>{51, 50}));
}

}  // namespace
}  // namespace zindo::testing
