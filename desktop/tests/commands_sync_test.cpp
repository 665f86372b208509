// The application shell's synchronous commands, driven through the test driver program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/tests/driver_client.hpp"

namespace zindo::testing {
namespace {

using Json = DesktopDriver::Json;
namespace fs = std::filesystem;

// Members are built in declaration order, so both folders exist before the driver is constructed
// and outlive it. Tests that must place files before the driver exists build the three objects
// themselves.
class SyncCommands : public ::testing::Test {
 protected:
  TempHome home;
  TempDir data;
  DesktopDriver driver{data.path()};
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type bits, so a regular file whose st_mode is 0100600 compares equal to 0600.
  return st.st_mode & 0777;
}

TEST_F(SyncCommands, CwdAndUnknownNames) {
  char buf[4096];
  ASSERT_TRUE(::getcwd(buf, sizeof buf));
  EXPECT_EQ(driver.call("cwd"), (Json{{"id", 1}, {"ok", buf}}));
  // Lookup is exact: a change of case, a leading space or one more letter misses, and the error
  // repeats the name unaltered.
  for (std::string name : {"CWD", " cwd", "cwdx"})
    EXPECT_EQ(driver.call(name)["err"], "Command " + name + " not found");
}

TEST_F(SyncCommands, DebugLogCannotForgeRecords) {
  auto a = driver.call("debug_log",
                       {{"msg", "hello\n2026-01-01T00:00:00Z ERROR forged\x1b[2J"}, {"unread", 1}});
  EXPECT_TRUE(a.contains("ok") && a["ok"].is_null()) << a.dump();
  // The log is read after the driver has exited, so its contents are final when they are searched
  // and counted.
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
  // The bytes payload is sent as a handwritten line with its own id, and its answer is fetched by
  // that id.
  driver.send(R"({"id":99,"cmd":"set_agent_pref","raw_b64":"AAE="})");
  EXPECT_EQ(driver.answer(99)["err"],
            "invalid args `value` for command `set_agent_pref`: command set_agent_pref expected "
            "a value for key value but the IPC call used a bytes payload");
}

TEST(SyncCommandsAlone, SetAgentPrefWhenDataFolderIsAFile) {
  TempHome home;
  TempDir data;
  // With a plain file where the folder belongs, the write must report the system's error, whatever
  // its number, while the read still answers null as if no preference were set.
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
  // The session folder is the cwd with slashes turned into dashes and the dot kept: /work/my.app
  // becomes -work-my.app. It counts once it holds a .jsonl file; an empty folder, a plain file of
  // that name or no entry gives false.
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
  // The same driver answers differently after this write, so the policy must not be remembered
  // from the first call.
  write_file(home.path() / ".zindo" / "egress.json", "not json");
  EXPECT_EQ(driver.call("egress_policy")["ok"]["restrict"], true);  // doubt means restricted
}

TEST_F(SyncCommands, ContainerStatusIsDispatched) {
  // The values depend on the machine running the test, so only the key names, their order and the
  // boolean type are checked.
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
  write_file(dir / "a.PNG", std::string("\x89PNG", 4));
  write_file(dir / "notes.txt", "text");
  write_file(dir / "noext", "x");
  write_file(dir / ".png", "hidden, no extension");
  write_file(dir / "b.jpeg", "J");
  auto a = driver.call(
      "read_image_files",
      {{"paths",
        {(dir / "a.PNG").string(), (dir / "notes.txt").string(), (dir / "noext").string(),
         (dir / ".png").string(), (dir / "b.jpeg").string()}}});
  // Each kept file becomes a pair of its bytes and a normalised type: PNG is lowered to png and
  // jpeg becomes jpg. The other three are skipped without an error, and request order is kept.
  EXPECT_EQ(a["ok"], (Json::array({Json::array({Json::array({0x89, 'P', 'N', 'G'}), "png"}),
                                   Json::array({Json::array({'J'}), "jpg"})})))
      << a.dump();
  EXPECT_EQ(driver.call("read_image_files", {{"paths", Json::array()}})["ok"], Json::array());
  // One missing file fails the whole call, although a.PNG can be read.
  auto missing = driver.call("read_image_files",
                             {{"paths", {(dir / "a.PNG").string(), (dir / "gone.png").string()}}});
  EXPECT_EQ(missing["err"], "No such file or directory (os error 2)");
  // The explicit length keeps the leading NUL in the string. The full path ends in .png, but as a
  // C string it would stop at notes.txt, so it must be refused rather than opened cut short.
  auto nul = driver.call("read_image_files",
                         {{"paths", {(dir / "notes.txt").string() + std::string("\0.png", 5)}}});
  EXPECT_EQ(nul["err"], "file name contained an unexpected NUL byte");
}

}  // namespace
}  // namespace zindo::testing
