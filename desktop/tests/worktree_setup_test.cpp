// The worktree setup commands through the test driver (lockfile suggestions, the confirmation
// dialog and what is stored), the preview's escapes, and the approval when a dialog is lost.
#include "desktop/worktree_setup.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "desktop/commands_panes.hpp"
#include "desktop/tests/driver_client.hpp"
#include "desktop/tests/git_fixture.hpp"

namespace zindo::desktop {
namespace {

using Json = testing::DesktopDriver::Json;

class WorktreeSetupTest : public GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    driver_ = std::make_unique<testing::DesktopDriver>(tmp() / "data");
  }
  void TearDown() override { driver_.reset(); }

  testing::DesktopDriver& driver() { return *driver_; }
  Json get(const fs::path& repo) {
    Json a = driver_->call("worktree_setup_get", {{"repoPath", repo.string()}});
    EXPECT_TRUE(a.contains("ok")) << a.dump();
    return a["ok"];
  }
  // Starts a save, waits for its dialog (which it returns) and answers it.
  std::pair<Json, Json> save_answering(const fs::path& repo, const std::string& command,
                                       bool allow) {
    size_t before = dialogs().size();
    long id =
        driver_->request("worktree_setup_set", {{"repoPath", repo.string()}, {"command", command}});
    for (int i = 0; i < 1500 && dialogs().size() == before; ++i)
      driver_->wait_for([](const Json&) { return false; }, std::chrono::milliseconds(20));
    EXPECT_GT(dialogs().size(), before) << "no dialog for " << command;
    driver_->send(Json{{"dialog", allow}}.dump());
    Json answer = driver_->answer(id);
    answer.erase("id");
    return {dialogs().back(), answer};
  }
  // A save that must answer without showing a dialog.
  Json save_without_dialog(const fs::path& repo, const std::string& command) {
    size_t before = dialogs().size();
    Json a =
        driver_->call("worktree_setup_set", {{"repoPath", repo.string()}, {"command", command}});
    EXPECT_EQ(dialogs().size(), before) << command.substr(0, 40);
    a.erase("id");
    return a;
  }
  std::vector<Json> dialogs() {
    std::vector<Json> out;
    for (auto& l : driver_->lines())
      if (l.contains("dialog")) out.push_back(l["dialog"]);
    return out;
  }
  fs::path setup_file() const { return home() / ".zindo" / "worktree_setup.json"; }

 private:
  std::unique_ptr<testing::DesktopDriver> driver_;
};

TEST_F(WorktreeSetupTest, SuggestsFromTheFirstLockfileInTheRoot) {
  struct Case {
    std::vector<std::string> files;
    std::string suggestion;
  } cases[] = {
      {{"yarn.lock", "package-lock.json"}, "yarn install --immutable"},
      {{"bun.lock"}, "bun install"},
      {{"mix.lock", "Gemfile.lock"}, "bundle install"},
      {{"sub/yarn.lock"}, ""},
      {{"poetry.lock/"}, ""},  // a folder named like a lockfile
      {{}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path dir = tmp() / ("r" + std::to_string(n++));
    fs::create_directories(dir);
    for (const auto& f : c.files) {
      if (f.ends_with('/'))
        fs::create_directories(dir / f);
      else
        write_file(dir / f, "");
    }
    EXPECT_EQ(get(dir), (Json{{"command", ""}, {"unset", true}, {"suggestion", c.suggestion}}))
        << n;
  }
  // A symbolic link to a regular lockfile counts.
  fs::path linked = tmp() / "linked";
  fs::create_directories(linked);
  write_file(tmp() / "elsewhere.lock", "");
  fs::create_symlink(tmp() / "elsewhere.lock", linked / "package-lock.json");
  EXPECT_EQ(get(linked)["suggestion"], "npm ci");
}

TEST_F(WorktreeSetupTest, SavesOnlyWhenAllowedUnderTheCanonicalPath) {
  fs::path real = tmp() / "shop";
  fs::create_directories(real);
  fs::path link = tmp() / "shop-link";
  fs::create_symlink(real, link);
  const std::string canonical = fs::canonical(real).string();

  // Cancel stores nothing; the dialog shows the command on one line.
  auto [shown, answer] = save_answering(link, "  npm ci\nnpm test  ", false);
  EXPECT_EQ(answer, (Json{{"err", "Security change cancelled"}}));
  EXPECT_EQ(shown, (Json{{"cancel", "Cancel"},
                         {"ok", "Allow"},
                         {"text", "Repository:\n" + canonical +
                                      "\n\nCommand:\nnpm ci\\nnpm test\n\nThis shell command "
                                      "runs before agents start in newly created worktrees. "
                                      "Host-mode panes execute it on your computer."},
                         {"title", "Save worktree setup command?"}}));
  EXPECT_FALSE(fs::exists(setup_file()));

  // A broken file counts as empty and the allowed save replaces it.
  write_file(setup_file(), R"({"commands":{"/other":5}})");
  std::tie(shown, answer) = save_answering(link, "  npm ci\nnpm test  ", true);
  EXPECT_EQ(answer, (Json{{"ok", nullptr}}));
  EXPECT_EQ(read_file(setup_file()),
            "{\n  \"commands\": {\n    \"" + canonical + "\": \"npm ci\\nnpm test\"\n  }\n}");
  EXPECT_EQ(get(real),
            (Json{{"command", "npm ci\nnpm test"}, {"unset", false}, {"suggestion", ""}}));
  EXPECT_EQ(get(link)["unset"], true);  // looked up as given, not canonicalised
  EXPECT_EQ(worktree_setup::load(setup_file()).size(), 1u);

  // The same command with other blanks: nothing to ask.
  EXPECT_EQ(save_without_dialog(real, "npm ci\nnpm test \t"), (Json{{"ok", nullptr}}));

  // An empty command is asked about and stored as an entry of its own.
  std::tie(shown, answer) = save_answering(real, "   ", true);
  EXPECT_NE(shown["text"].get<std::string>().find("Command:\n(no setup command)\n"),
            std::string::npos);
  EXPECT_EQ(answer, (Json{{"ok", nullptr}}));
  EXPECT_EQ(get(real), (Json{{"command", ""}, {"unset", false}, {"suggestion", ""}}));
  EXPECT_EQ(worktree_setup::command_for(canonical), std::nullopt);

  // A save that cannot be written says why instead of answering success.
  fs::remove(setup_file());
  fs::create_directories(setup_file());
  std::tie(shown, answer) = save_answering(real, "make", true);
  EXPECT_EQ(answer, (Json{{"err", "Is a directory (os error 21)"}}));
}

TEST_F(WorktreeSetupTest, RefusalsShowNoDialog) {
  fs::path repo = tmp() / "r";
  fs::create_directories(repo);
  const std::string over = "setup command exceeds 2000 characters";
  const std::string preview =
      "Setup command is too long for a complete native preview (1000 display characters maximum)";
  struct Case {
    fs::path dir;
    std::string command;
    std::string error;
  } cases[] = {
      {repo, std::string(2001, 'x'), over},
      {repo, std::string(2000, 'x') + "  ", over},  // the limit is on the command as given
      {repo, std::string(1000, '\x01'), preview},   // each becomes \u{1}
      {home(), "make", "working directory may not be the user's home directory"},
      {"/", "make", "working directory may not be the filesystem root"},
      {tmp() / "missing", "make",
       "working directory '" + (tmp() / "missing").string() +
           "' is not accessible: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(save_without_dialog(c.dir, c.command), (Json{{"err", c.error}}));
  EXPECT_FALSE(fs::exists(setup_file()));
}

TEST(SetupPreview, EscapesWhatCouldHideInACommand) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"make && make test", "make && make test"},
      {"a\tb\r\nc", "a\\tb\\r\\nc"},
      {std::string("x\0y", 3), "x\\0y"},
      {R"(echo "it's" \ done)", R"(echo \"it\'s\" \\ done)"},
      {"\x1b[2J\x7f", "\\u{1b}[2J\\u{7f}"},
      {"rm -rf ~/\u202e\u200bgpj.exe", "rm -rf ~/\\u{202e}\\u{200b}gpj.exe"},  // format chars
      {"e\u0301 ok", "e\\u{301} ok"},                                          // combining mark
      {"a\u00a0b\u2028c", "a\\u{a0}b\\u{2028}c"},                              // odd spaces
      {"grüße 日本 🙂", "grüße 日本 🙂"},
  };
  for (const auto& c : cases) EXPECT_EQ(worktree_setup::escape_for_display(c.in), c.out) << c.out;
}

// A shell whose dialog goes away without an answer, as when the window closes under it.
class LosingShell final : public shell::Shell {
 public:
  bool emit(std::string_view, std::string) override { return true; }
  bool send_channel(const shell::Channel&, std::span<const std::uint8_t>) override { return true; }
  void show_dialog(shell::Dialog d, std::function<void(bool)>) override { shown.push_back(d); }
  std::vector<shell::Dialog> shown;
};

TEST(SecurityApproval, ALostDialogCountsAsCancel) {
  LosingShell shell;
  Runtime runtime(1, 1);
  App app{shell, runtime, nullptr};
  std::promise<std::string> done;
  asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<void> {
        auto r = co_await native_security_approval(app, "text", "Title");
        done.set_value(r ? "allowed" : r.error().message);
      },
      asio::detached);
  EXPECT_EQ(done.get_future().get(), "Security change cancelled");
  ASSERT_EQ(shell.shown.size(), 1u);
  EXPECT_EQ(shell.shown[0].ok_label, "Allow");
  EXPECT_EQ(shell.shown[0].cancel_label, "Cancel");
}

}  // namespace
}  // namespace zindo::desktop
