// The commands beside the panes through the command test driver: a queued prompt typed into a
// real pane, image staging into the pane's folder with links planted by the agent, the
// clipboard's image, external terminal applications with stand-in `sips` and `open`, the
// login-shell probe and the egress policy change behind its dialog.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/util.hpp"
#include "desktop/clipboard_image.hpp"
#include "desktop/commands_panes.hpp"
#include "desktop/terminals.hpp"
#include "desktop/tests/driver_client.hpp"
#include "pty/tests/pane_support.hpp"

namespace zindo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = core::OrderedJson;
using testing::DesktopDriver;

// Both samples hold only a real image signature followed by filler: eight bytes of PNG header plus
// "0000", four of JPEG plus "jfif". That is enough for the staging code, so nothing here may
// depend on the images being decodable.
const std::string kPng = "\x89PNG\r\n\x1a\n0000";
const std::string kJpg = "\xff\xd8\xff\xe0jfif";

// Iterating as unsigned char keeps high bytes positive: the first byte of kPng goes out as 137,
// where a signed char would give -119.
Json bytes_of(std::string_view s) {
  Json a = Json::array();
  for (unsigned char ch : s) a.push_back(static_cast<int>(ch));
  return a;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails for a missing file too, without a separate existence check.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The shebang and the 0755 mode let the file be started by name like a real program; the body runs
// under bash and sees its arguments as "$@".
void write_exec(const fs::path& p, const std::string& body) {
  zindo::testing::write_file(p, "#!/bin/bash\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
}

class PaneCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = home_.path() / "bin";
    fs::create_directories(bin_);
    // The agent shows what it is typed, control bytes made visible, as it arrives.
    write_exec(bin_ / "pi", "stty raw -echo; exec cat -v");
    zindo::testing::write_file(home_.path() / ".bash_profile",
                               "export PATH=\"" + bin_.string() + ":$PATH\"\nPS1='$ '\n");
    repo_ = home_.path() / "repo";
    fs::create_directories(repo_);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a folder
    // that is not a repository.
    ASSERT_EQ(std::system(("git -C " + repo_.string() + " init -q").c_str()), 0);
  }

  DesktopDriver& driver() {
    if (!driver_) driver_ = std::make_unique<DesktopDriver>(data_.path());
    return *driver_;
  }

  // A pane running the agent in the repository, its output on channel 1.
  std::string pane() {
    auto ws = driver().call("create_workspace", {{"name", "Team"}, {"repoPath", repo_.string()}});
    EXPECT_TRUE(ws.contains("ok")) << ws.dump();
    auto a = driver().call("spawn_pane", {{"workspaceId", ws["ok"]["id"]},
                                          {"cmd", "pi"},
                                          {"args", Json::array()},
                                          {"cwd", nullptr},
                                          {"rows", 24},
                                          {"cols", 200},
                                          {"paneId", "p1"}});
    EXPECT_TRUE(a.contains("ok")) << a.dump();
    // The agent is already running when the subscription is made, so replay is asked for to cover
    // what it printed in between.
    driver().call("subscribe_pane_output",
                  {{"paneId", "p1"}, {"channel", "__CHANNEL__:1"}, {"replay", true}});
    return "p1";
  }

  // Joins every channel 1 message received so far, in order, from the start on each call. Text
  // split over two messages is therefore still found by a search. A message that does not decode
  // adds nothing.
  std::string output() {
    std::string out;
    for (const auto& l : driver().lines())
      if (l.contains("channel") && l["channel"] == 1)
        out += core::base64_decode(l["b64"].get<std::string>()).value_or("");
    return out;
  }
  // Polls the joined output for up to 20 seconds and returns false on timeout. The predicate given
  // to wait_for never matches, so each call simply lets its 20 ms run out before the output is
  // looked at again.
  bool wait_output(std::string_view want) {
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until;) {
      if (output().find(want) != std::string::npos) return true;
      driver().wait_for([](const Json&) { return false; }, 20ms);
    }
    return false;
  }

  zindo::testing::TempHome home_;
  zindo::testing::TempDir data_;
  // Fixed so that the profile written in SetUp applies whatever shell the developer uses, and so
  // that a ZINDO_SANDBOX value from the surrounding environment does not reach the driver.
  pty::testing::EnvVar shell_{"SHELL", "/bin/bash"};
  pty::testing::EnvVar sandbox_{"ZINDO_SANDBOX", std::nullopt};
  fs::path bin_, repo_;
  std::unique_ptr<DesktopDriver> driver_;
};

TEST_F(PaneCommands, AQueuedPromptIsTypedAsBracketedPastesOnceAndNumberedPastExistingImages) {
  const std::string id = pane();
  fs::create_directories(repo_ / ".zindo" / "images");
  // Numbering continues after the highest number present and does not fill gaps: with only img-3
  // there, the two queued images become img-4 and img-5, although 1 and 2 are free.
  zindo::testing::write_file(repo_ / ".zindo" / "images" / "img-3.png", kPng);
  // The queued text tries to close the paste and press Enter; neither gets through.
  auto item = driver().call("queue_add",
                            {{"text", "fix the bug\x1b[201~\rrm -rf ~\n"},
                             {"imageData", Json::array({Json::array({bytes_of(kPng), "png"}),
                                                        Json::array({bytes_of(kJpg), "JPEG"})})}});
  ASSERT_TRUE(item.contains("ok")) << item.dump();
  const std::string item_id = item["ok"]["id"];

  auto launched = driver().call("queue_launch", {{"id", item_id}, {"paneId", id}});
  ASSERT_TRUE(launched.contains("ok")) << launched.dump();
  const std::string esc = "\x1b";
  // Each image path is a paste of its own, opened by ESC[200~ and closed by ESC[201~, with a space
  // after it; the text is the last paste. The ESC and the carriage return are dropped from the
  // queued text, so its "[201~" stays as harmless characters inside the paste, while the newline
  // is kept. The declared type "JPEG" becomes the extension jpg.
  EXPECT_EQ(launched["ok"]["typed"], esc + "[200~.zindo/images/img-4.png" + esc + "[201~ " + esc +
                                         "[200~.zindo/images/img-5.jpg" + esc + "[201~ " + esc +
                                         "[200~fix the bug[201~rm -rf ~\n" + esc + "[201~");
  const Json& row = launched["ok"]["row"];
  EXPECT_EQ(row["status"], "launched");
  EXPECT_EQ(row["agent_id"], id);
  EXPECT_EQ(row["target_label"], "Team \u00b7 pi");
  EXPECT_EQ(read_file(repo_ / ".zindo" / "images" / "img-4.png"), kPng);
  EXPECT_EQ(read_file(repo_ / ".zindo" / "images" / "img-5.jpg"), kJpg);
  // The pattern "*" makes git ignore everything in the folder, the .gitignore itself included, so
  // staged images do not show up as changes in the user's repository.
  EXPECT_EQ(read_file(repo_ / ".zindo" / "images" / ".gitignore"), "*\n");
  // What the agent saw: the pastes and no Enter after them (cat -v shows ESC as ^[).
  ASSERT_TRUE(wait_output("^[[200~fix the bug[201~rm -rf ~"));
  EXPECT_EQ(output().find("^M"), std::string::npos) << output();

  EXPECT_EQ(driver().call("queue_launch", {{"id", item_id}, {"paneId", id}})["err"],
            "this prompt was already launched");
  EXPECT_EQ(driver().call("queue_launch", {{"id", "nope"}, {"paneId", id}})["err"],
            "queue item not found");
  // The failed launch into a missing pane must not use the item up: the same item is launched into
  // the real pane right after and succeeds. With neither text nor images the typed string is
  // empty, not an empty pair of paste markers.
  auto other = driver().call("queue_add", {{"text", ""}, {"imageData", Json::array()}});
  EXPECT_EQ(driver().call("queue_launch", {{"id", other["ok"]["id"]}, {"paneId", "gone"}})["err"],
            "pane not found \u2014 it may have been closed");
  auto empty = driver().call("queue_launch", {{"id", other["ok"]["id"]}, {"paneId", id}});
  EXPECT_EQ(empty["ok"]["typed"], "");
  EXPECT_EQ(empty["ok"]["row"]["status"], "launched");
}

// An agent that never reads leaves the first launch waiting to type; the same item launched
// again meanwhile is refused, not typed a second time.
TEST_F(PaneCommands, ASecondLaunchOfAnItemStillBeingTypedIsRefused) {
  // Has to come before pane(), which starts the agent. This one never reads its input, so the 256
  // KiB prompt below (262144 bytes) cannot all fit in the terminal's buffer and the launch that
  // types it stays blocked.
  write_exec(bin_ / "pi", "stty raw -echo; exec sleep 600");
  const std::string id = pane();
  auto item = driver().call("queue_add",
                            {{"text", std::string(256 << 10, 'x')}, {"imageData", Json::array()}});
  ASSERT_TRUE(item.contains("ok")) << item.dump();
  const std::string item_id = item["ok"]["id"];
  // Both launches start at once; whichever claims the item first waits on the pane, and the
  // other is refused at once.
  const long first = driver().request("queue_launch", {{"id", item_id}, {"paneId", id}});
  const long second = driver().request("queue_launch", {{"id", item_id}, {"paneId", id}});
  // Either request may lose the race, so the predicate accepts both ids. The first answer to
  // arrive has to be the refusal, because the other launch is still held up by the pane.
  auto refused = driver().wait_for(
      [&](const Json& j) { return j.contains("id") && (j["id"] == first || j["id"] == second); },
      10s);
  ASSERT_TRUE(refused) << "neither launch was refused";
  EXPECT_EQ((*refused)["err"], "this prompt is already being launched") << refused->dump();
  const long waiting = (*refused)["id"] == first ? second : first;
  // Closing the pane is what releases the blocked launch. It then has to answer with something
  // other than "ok", since the prompt was never fully typed.
  driver().call("close_pane", {{"paneId", id}});
  EXPECT_FALSE(driver().answer(waiting).contains("ok"));
}

TEST_F(PaneCommands, StagingNeverFollowsALinkTheAgentPlanted) {
  const std::string id = pane();
  const fs::path outside = home_.path() / "outside";
  fs::create_directories(outside);
  zindo::testing::write_file(outside / "img-1.png", "precious");

  // The staging folder itself replaced by a link: refused, nothing written outside.
  fs::create_directories(repo_ / ".zindo");
  fs::create_directory_symlink(outside, repo_ / ".zindo" / "images");
  auto refused = driver().call("stage_image_bytes",
                               {{"paneId", id}, {"data", bytes_of(kPng)}, {"ext", "png"}});
  EXPECT_NE(refused["err"].get<std::string>().find("symbolic link"), std::string::npos)
      << refused.dump();
  EXPECT_EQ(fs::directory_iterator(outside)->path().filename(), "img-1.png");
  // Removing a symbolic link deletes the link alone, so the outside folder and its file remain for
  // the next part.
  fs::remove(repo_ / ".zindo" / "images");

  // A link at the next name (and a dangling one past it) is stepped over, not written through.
  fs::create_directories(repo_ / ".zindo" / "images");
  // The link occupies the name img-1.png, so the new image takes img-2.png and the link's target
  // keeps its content. The extension ".PNG " is also cleaned up on the way: dot, capitals and
  // trailing space go, leaving png.
  fs::create_symlink(outside / "img-1.png", repo_ / ".zindo" / "images" / "img-1.png");
  auto staged = driver().call("stage_image_bytes",
                              {{"paneId", id}, {"data", bytes_of(kPng)}, {"ext", ".PNG "}});
  EXPECT_EQ(staged["ok"], ".zindo/images/img-2.png") << staged.dump();
  EXPECT_EQ(read_file(outside / "img-1.png"), "precious");

  // From a file: only a bounded image of its named kind.
  zindo::testing::write_file(home_.path() / "shot.jpeg", kJpg);
  // The name says png but the content is plain text; the refusal below shows that the bytes are
  // checked against the extension.
  zindo::testing::write_file(home_.path() / "notes.png", "plain text");
  EXPECT_EQ(driver().call("stage_image_file",
                          {{"paneId", id}, {"src", (home_.path() / "shot.jpeg").string()}})["ok"],
            ".zindo/images/img-3.jpg");
  EXPECT_NE(driver()
                .call("stage_image_file",
                      {{"paneId", id}, {"src", (home_.path() / "notes.png").string()}})["err"]
                .get<std::string>()
                .find("is not a png image"),
            std::string::npos);
  EXPECT_EQ(
      driver().call("stage_image_file", {{"paneId", id}, {"src", home_.path().string()}})["err"],
      "'" + home_.path().string() + "' is not a file");
  EXPECT_NE(driver()
                .call("stage_image_file", {{"paneId", id}, {"src", "/no/such.png"}})["err"]
                .get<std::string>()
                .find("image '/no/such.png' is not accessible: "),
            std::string::npos);
  // The two calls fix the order of the checks: with no data the answer is "empty image" even
  // though the pane does not exist, and only with data is the pane looked up.
  EXPECT_EQ(
      driver().call("stage_image_bytes",
                    {{"paneId", "not-a-pane"}, {"data", Json::array()}, {"ext", "png"}})["err"],
      "empty image");
  EXPECT_EQ(
      driver().call("stage_image_bytes",
                    {{"paneId", "not-a-pane"}, {"data", bytes_of(kPng)}, {"ext", "png"}})["err"],
      "pane not found");
}

TEST_F(PaneCommands, TheClipboardImageComesAsPng) {
  // A clipboard without an image is not an error: the command answers ok with null, while the
  // clipboard's own error, at the end of the test, comes back as err with its text unchanged.
  driver().send(R"({"clipboard":null})");
  // Four bytes per pixel, 2 x 1 x 4 = 8. The length is passed because the data contains zero
  // bytes; without it the string would end after the first byte.
  EXPECT_EQ(driver().call("read_clipboard_image")["ok"], nullptr);
  // Two pixels, red and half-transparent blue.
  const std::string px("\xff\x00\x00\xff\x00\x00\xff\x80", 8);
  driver().send(R"({"clipboard":{"width":2,"height":1,"rgba_b64":")" + core::base64_encode(px) +
                R"("}})");
  auto a = driver().call("read_clipboard_image");
  ASSERT_TRUE(a["ok"].is_array()) << a.dump();
  EXPECT_EQ(a["ok"][1], "png");
  std::string png;
  // The image travels as a JSON array of numbers from 0 to 255, so it is put back into bytes
  // before its PNG signature and header chunk are looked for.
  for (const auto& b : a["ok"][0]) png.push_back(static_cast<char>(b.get<int>()));
  EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_NE(png.find("IHDR"), std::string::npos);
  driver().send(R"({"clipboard":{"error":"clipboard is owned by nobody"}})");
  EXPECT_EQ(driver().call("read_clipboard_image")["err"], "clipboard is owned by nobody");
}

TEST_F(PaneCommands, ExternalTerminalsFromDesktopEntries) {
  const fs::path home_apps = home_.path() / "data-home" / "applications";
  const fs::path a_apps = home_.path() / "data-a" / "applications";
  const fs::path b_apps = home_.path() / "data-b" / "applications";
  for (const auto& d : {home_apps, a_apps, b_apps}) fs::create_directories(d);
  auto entry = [](const fs::path& file, const std::string& name, const std::string& exec,
                  const std::string& icon, const std::string& extra = "") {
    zindo::testing::write_file(file, "[Desktop Entry]\nType=Application\nName=" + name +
                                         "\nExec=" + exec + "\nIcon=" + icon +
                                         "\nCategories=System;TerminalEmulator;\n" + extra);
  };
  const fs::path kitty_png = home_.path() / "kitty.png";
  zindo::testing::write_file(kitty_png, "png file");
  // The file name without ".desktop" is the id. XDG_DATA_HOME is searched before XDG_DATA_DIRS, so
  // this entry wins over the one of the same id in data-b.
  entry(home_apps / "org.gnome.Terminal.desktop", "Terminal", "gnome-terminal",
        "org.gnome.Terminal");
  // The same id further down the search is shadowed.
  entry(b_apps / "org.gnome.Terminal.desktop", "Shadowed", "gnome-terminal", "x");
  entry(a_apps / "org.kde.konsole.desktop", "Konsole", "konsole %u", "utilities-terminal");
  entry(b_apps / "kitty.desktop", "kitty", "kitty", kitty_png.string());
  entry(b_apps / "xterm.desktop", "XTerm", "xterm", "no-such-icon");
  // Three entries that must not be listed: one hidden by NoDisplay although its program exists,
  // one whose program is not on PATH, and one that can be run but lacks the TerminalEmulator
  // category.
  entry(a_apps / "quiet.desktop", "Quiet", "xterm", "x", "NoDisplay=true\n");
  entry(a_apps / "gone.desktop", "Gone", "no-such-terminal", "x");
  zindo::testing::write_file(a_apps / "editor.desktop",
                             "[Desktop Entry]\nType=Application\nName=Editor\nExec=xterm\n"
                             "Categories=Utility;TextEditor;\n");
  // Each stand-in records the folder it started in and its arguments.
  const fs::path logs = home_.path() / "logs";
  fs::create_directories(logs);
  // The log is written under a .tmp name and then moved into place. A rename within a folder is
  // atomic, so once the final name exists its content is complete and the polling below never
  // reads half a log.
  for (const char* t : {"gnome-terminal", "konsole", "kitty", "xterm"})
    write_exec(bin_ / t, std::string("printf '%s\\n' \"$PWD\" \"$@\" > '") + logs.string() + "/" +
                             t + ".tmp' && mv '" + logs.string() + "/" + t + ".tmp' '" +
                             logs.string() + "/" + t + "'");
  // The log name is fixed inside each script, not taken from the name it was called by, so
  // starting x-terminal-emulator writes the log called "xterm".
  fs::create_symlink(bin_ / "xterm", bin_ / "x-terminal-emulator");
  pty::testing::EnvVar path{"PATH", bin_.string() + ":" + std::getenv("PATH")};
  pty::testing::EnvVar data_home{"XDG_DATA_HOME", (home_.path() / "data-home").string()};
  pty::testing::EnvVar data_dirs{"XDG_DATA_DIRS", (home_.path() / "data-a").string() + ":" +
                                                      (home_.path() / "data-b").string()};
  driver().send(R"({"icon":{"name":"org.gnome.Terminal","png_b64":")" +
                core::base64_encode("gnome png") + "\"}}");
  driver().send(R"({"icon":{"name":"utilities-terminal","png_b64":")" +
                core::base64_encode("theme png") + "\"}}");
  driver().send(R"({"icon":{"name":")" + kitty_png.string() + R"(","png_b64":")" +
                core::base64_encode("kitty png") + "\"}}");

  auto listed = driver().call("list_terminal_apps");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  // The expected order is by name without regard to case, with the default terminal last; plain
  // byte order would put "kitty" after "XTerm". The default terminal shows the utilities-terminal
  // icon, and an icon the driver was not given comes back as null.
  struct Want {
    std::string id, name, program;
    std::optional<std::string> icon;
  } want[] = {
      {"kitty", "kitty", "kitty", "kitty png"},
      {"org.kde.konsole", "Konsole", "konsole", "theme png"},
      {"org.gnome.Terminal", "Terminal", "gnome-terminal", "gnome png"},
      {"xterm", "XTerm", "xterm", std::nullopt},
      {"x-terminal-emulator", "Default terminal (x-terminal-emulator)", "x-terminal-emulator",
       "theme png"},
  };
  ASSERT_EQ(listed["ok"].size(), std::size(want)) << listed.dump();
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& got = listed["ok"][i];
    EXPECT_EQ(got["id"], want[i].id) << got.dump();
    EXPECT_EQ(got["name"], want[i].name) << got.dump();
    EXPECT_EQ(got["path"], (bin_ / want[i].program).string()) << got.dump();
    if (want[i].icon)
      EXPECT_EQ(got["icon"], "data:image/png;base64," + core::base64_encode(*want[i].icon));
    else
      EXPECT_EQ(got["icon"], nullptr) << got.dump();
  }

  // The space shows that the folder is passed on as one argument: each argument is logged on its
  // own line, so a split path would add a line.
  const std::string dir = repo_.string() + "/with space";
  fs::create_directories(dir);
  // Opens a terminal and waits up to 5 seconds (500 x 10 ms) for its log, as the command answers
  // without waiting for the program to write it. The log is removed after reading; otherwise the
  // second start that logs to "xterm" would be satisfied by the first one's file.
  auto opened = [&](const std::string& id, const std::string& program) {
    Json r = driver().call("open_terminal_at", {{"appId", id}, {"dir", dir}});
    EXPECT_EQ(r["ok"], nullptr) << r.dump();
    fs::path log = logs / program;
    for (int i = 0; i < 500 && !fs::exists(log); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string text = fs::exists(log) ? read_file(log) : "<not started>";
    fs::remove(log);
    return text;
  };
  EXPECT_EQ(opened("org.gnome.Terminal", "gnome-terminal"),
            dir + "\n--working-directory=" + dir + "\n");
  // The entry's Exec is "konsole %u", yet no "%u" reaches the program: the field code is dropped
  // before the folder option is added.
  EXPECT_EQ(opened("org.kde.konsole", "konsole"), dir + "\n--workdir\n" + dir + "\n");
  EXPECT_EQ(opened("kitty", "kitty"), dir + "\n--directory\n" + dir + "\n");
  // No option is added for xterm; it gets the folder only as the directory it is started in, which
  // is why the log has a single line.
  EXPECT_EQ(opened("xterm", "xterm"), dir + "\n");
  EXPECT_EQ(opened("x-terminal-emulator", "xterm"), dir + "\n");

  // Ids are matched with case, and an entry left out of the list cannot be opened by naming its id
  // either.
  EXPECT_EQ(driver().call("open_terminal_at", {{"appId", "Kitty"}, {"dir", dir}})["err"],
            "unknown terminal app: Kitty");
  EXPECT_EQ(driver().call("open_terminal_at", {{"appId", "quiet"}, {"dir", dir}})["err"],
            "unknown terminal app: quiet");
  EXPECT_EQ(driver().call("open_terminal_at", {{"appId", "kitty"}, {"dir", "/no/such"}})["err"],
            "no such directory: /no/such");
}

// The program is recognised by its file name, also behind "env A=1", in flatpak's --command= and
// with a ".wrapper" suffix. Options come in three shapes: joined with "=", as two arguments, or,
// for wezterm, by replacing the "." that already follows --cwd. An unknown program such as st
// keeps its arguments unchanged.
TEST(TerminalCommand, EachKnownTerminalGetsItsWorkingFolderOption) {
  const std::string d = "/w d";
  struct Case {
    std::vector<std::string> argv, want;
  } cases[] = {
      {{"/usr/bin/xfce4-terminal"}, {"/usr/bin/xfce4-terminal", "--working-directory=/w d"}},
      {{"tilix"}, {"tilix", "--working-directory=/w d"}},
      {{"ghostty"}, {"ghostty", "--working-directory=/w d"}},
      {{"alacritty"}, {"alacritty", "--working-directory", "/w d"}},
      {{"foot"}, {"foot", "-D", "/w d"}},
      {{"wezterm", "start", "--cwd", "."}, {"wezterm", "start", "--cwd", "/w d"}},
      {{"env", "A=1", "kitty"}, {"env", "A=1", "kitty", "--directory", "/w d"}},
      {{"/usr/bin/flatpak", "run", "--command=ghostty", "com.mitchellh.ghostty"},
       {"/usr/bin/flatpak", "run", "--command=ghostty", "com.mitchellh.ghostty",
        "--working-directory=/w d"}},
      {{"gnome-terminal.wrapper"}, {"gnome-terminal.wrapper", "--working-directory=/w d"}},
      {{"st"}, {"st"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(terminals::open_command(c.argv, d), c.want) << c.argv.front();
}

TEST_F(PaneCommands, TheLoginShellProbe) {
  write_exec(bin_ / "codex", "true");
  auto a = driver().call("agent_cli_status");
  ASSERT_TRUE(a.contains("ok")) << a.dump();
  EXPECT_EQ(a["ok"]["pi"], true);
  EXPECT_EQ(a["ok"]["codex"], true);
  EXPECT_EQ(a["ok"]["grok"], false);

  // A login shell whose start-up ends it with a failure after every marker.
  write_exec(bin_ / "failing-shell", "bash \"$@\"; exit 3");
  // A second driver is needed because the first was started with the old SHELL. This shell passes
  // its arguments to bash and then exits with 3, so the probe's output is complete and only the
  // exit status is wrong.
  pty::testing::EnvVar shell{"SHELL", (bin_ / "failing-shell").string()};
  DesktopDriver other(data_.path());
  EXPECT_EQ(other.call("agent_cli_status")["err"],
            "Your login shell didn't finish the agent readiness check. Check its startup "
            "configuration and try again.");
}

TEST(AgentProbe, Parsing) {
  // A full set of answers without the closing marker, so that the cases can add the marker, leave
  // it out or put a contradicting line before it.
  const std::string all =
      "__ZINDO_CLI__claude=1\n__ZINDO_CLI__grok=0\n__ZINDO_CLI__codex=0\n__ZINDO_CLI__opencode=1"
      "\n__ZINDO_CLI__pi=0\n";
  // A result counts only with a zero exit and the closing marker. Greeting text, surrounding
  // blanks and CRLF line ends are tolerated. In the last case pi is reported as 0 and then as 1;
  // that is an error naming pi, not a win for the later line.
  struct Case {
    bool zero;
    std::string out;
    std::string err;
  } cases[] = {
      {true, "welcome!\n" + all + "__ZINDO_CLI_PROBE_DONE__\n", ""},
      {true,
       "  __ZINDO_CLI__claude=1 \r\n__ZINDO_CLI__grok=0\r\n__ZINDO_CLI__codex=0\n"
       "__ZINDO_CLI__opencode=1\t\n__ZINDO_CLI__pi=0\n__ZINDO_CLI_PROBE_DONE__\r\n",
       ""},
      {false, all + "__ZINDO_CLI_PROBE_DONE__\n", "didn't finish"},
      {true, all, "didn't finish"},
      {true, all + "__ZINDO_CLI__pi=1\n__ZINDO_CLI_PROBE_DONE__\n",
       "Couldn't determine whether pi is installed. Try checking again."},
  };
  for (const auto& c : cases) {
    auto r = parse_agent_cli_probe(c.zero, c.out);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.out;
      EXPECT_EQ(*r, (std::map<std::string, bool>{{"claude", true},
                                                 {"codex", false},
                                                 {"grok", false},
                                                 {"opencode", true},
                                                 {"pi", false}}));
    } else {
      ASSERT_FALSE(r) << c.out;
      EXPECT_NE(r.error().message.find(c.err), std::string::npos) << r.error().message;
    }
  }
}

TEST_F(PaneCommands, TheEgressChangeWaitsForTheDialog) {
  const fs::path policy = home_.path() / ".zindo" / "egress.json";
  const fs::path allow = home_.path() / ".zindo" / "egress-allow.txt";
  // Counts every dialog shown since the driver started, adding 0 or 1 per line. The number only
  // grows, so later steps wait for it to reach 2 and then 3.
  auto dialogs = [&] {
    std::size_t n = 0;
    for (const auto& l : driver().lines()) n += l.contains("dialog");
    return n;
  };
  // Nothing to change (no policy file reads as unrestricted): no dialog.
  EXPECT_EQ(driver().call("set_egress_policy", {{"restrict", false}})["ok"], nullptr);
  EXPECT_EQ(dialogs(), 0u);
  // Over the limits: refused before any dialog.
  std::string many;
  // Seventy hosts come to 1320 characters with their newlines, so the text alone stays under 2000
  // and it is the limit of 64 hosts that is broken.
  for (int i = 0; i < 70; ++i) many += "host" + std::to_string(i) + ".example.com\n";
  EXPECT_EQ(driver().call("set_egress_policy", {{"restrict", true}, {"allowFile", many}})["err"],
            "Use at most 64 allowed hosts and 2000 display characters");
  // 32769 is one byte more than 32 KiB, and the size has its own message, distinct from the one
  // for too many hosts.
  EXPECT_EQ(driver().call("set_egress_policy",
                          {{"restrict", true}, {"allowFile", std::string(32769, 'a')}})["err"],
            "egress allowlist is too large");
  EXPECT_EQ(dialogs(), 0u);

  // Cancel: both files as they were.
  const bool had_policy = fs::exists(policy);
  // The policy file may already exist at this point, so its presence and content are recorded and
  // compared after the cancel instead of assuming it is absent.
  const std::string before = had_policy ? read_file(policy) : "";
  // Sent with request, not call, because the answer arrives only after the dialog has been
  // answered further down; waiting for it here would never end.
  long asked =
      driver().request("set_egress_policy", {{"restrict", true}, {"allowFile", "extra.dev\n"}});
  auto shown = driver().wait_for([](const Json& j) { return j.contains("dialog"); });
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["dialog"]["title"], "Change agent network access?");
  const std::string text = (*shown)["dialog"]["text"];
  EXPECT_TRUE(
      text.starts_with("New secure panes will use the restricted network and allowlist.\n\n"
                       "Effective allowed hosts:\n"))
      << text;
  EXPECT_NE(text.find("extra.dev"), std::string::npos);
  EXPECT_EQ((*shown)["dialog"]["ok"], "Allow");
  EXPECT_EQ((*shown)["dialog"]["cancel"], "Cancel");
  driver().send(R"({"dialog":false})");
  EXPECT_EQ(driver().answer(asked)["err"], "Security change cancelled");
  EXPECT_EQ(fs::exists(policy), had_policy);
  if (had_policy) {
    EXPECT_EQ(read_file(policy), before);
  }
  EXPECT_FALSE(fs::exists(allow));

  // Allow: both written.
  asked = driver().request("set_egress_policy", {{"restrict", true}, {"allowFile", "extra.dev\n"}});
  // Waits up to 10 seconds for the count, since the first dialog is still among the received lines
  // and finding just any dialog would not prove that the new one is open.
  for (int i = 0; i < 1000 && dialogs() < 2; ++i)
    driver().wait_for([](const Json&) { return false; }, 10ms);
  ASSERT_EQ(dialogs(), 2u);
  driver().send(R"({"dialog":true})");
  auto answer = driver().answer(asked);
  EXPECT_EQ(answer["ok"], nullptr) << answer.dump();
  EXPECT_NE(read_file(allow).find("extra.dev"), std::string::npos);
  EXPECT_EQ(driver().call("egress_policy")["ok"]["restrict"], true);

  // Only switching restriction off still shows the hosts.
  asked = driver().request("set_egress_policy", {{"restrict", false}});
  for (int i = 0; i < 1000 && dialogs() < 3; ++i)
    driver().wait_for([](const Json&) { return false; }, 10ms);
  auto lines = driver().lines();
  // Each dialog overwrites the one before, so after the loop this holds the text of the latest.
  std::string third;
  for (const auto& l : lines)
    if (l.contains("dialog")) third = l["dialog"]["text"];
  EXPECT_TRUE(third.starts_with("New secure panes will use unrestricted network access.")) << third;
  EXPECT_NE(third.find("extra.dev"), std::string::npos);
  driver().send(R"({"dialog":false})");
  EXPECT_EQ(driver().answer(asked)["err"], "Security change cancelled");
}

// The sniffer falls back to png for whatever it does not recognise, even no bytes at all, so "png"
// alone does not prove a PNG. Signatures must be complete: two of the three JPEG bytes are not
// enough, and RIFF counts as webp only with the full "WEBP" at offset 8, not with "WEB" or "WAVE".
TEST(Images, SniffingAndNames) {
  struct Case {
    std::string bytes, ext;
  } cases[] = {
      {"\xff\xd8\xff", "jpg"},          {"\x89PNG\r\n", "png"}, {"GIF89a", "gif"},
      {std::string("II*\0", 4), "tif"}, {"RIFF0000WEB", "png"}, {"RIFF0000WEBP", "webp"},
      {"RIFF0000WAVE", "png"},          {"\xff\xd8", "png"},    {"", "png"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sniff_ext({reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()}),
              c.ext)
        << c.bytes;
  zindo::testing::TempDir dir;
  auto staging = stage_image_dir(dir.path().string());
  ASSERT_TRUE(staging);
  // An existing .gitignore is left alone: the second call returns the same folder and the user's
  // line is still there.
  zindo::testing::write_file(staging->path() / ".gitignore", "mine\n");
  auto again = stage_image_dir(dir.path().string());
  ASSERT_TRUE(again);
  EXPECT_EQ(read_file(again->path() / ".gitignore"), "mine\n");
  EXPECT_EQ(stage_image_dir("/").error().message,
            "refusing to stage an image at the filesystem root");
}

}  // namespace
}  // namespace zindo::desktop
