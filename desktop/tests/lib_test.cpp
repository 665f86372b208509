/*
 * Checks how the desktop program chooses and prepares its data folder, rotates and opens its log,
 * builds its menu, starts up and quits. The startup tests call run() with a factory that returns a
 * HeadlessBackend instead of a real window system; the backend runs the setup hook, returns at
 * once, and leaves the menu and dialogs in a Seen that the test reads afterwards. Temporary homes
 * and environment overrides direct these runs to throwaway folders. An EnvScope is declared after
 * the TempHome, so its values are restored before the home goes away.
 */
#include "desktop/lib.hpp"
#include "desktop/commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "core/http.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/tests/support/http_server.hpp"
#include "core/tests/support/test_support.hpp"
#include "shell/headless.hpp"

namespace zindo::desktop {
namespace {

namespace fs = std::filesystem;

// Sets or unsets environment variables for one scope.
class EnvScope {
 public:
  // Saves the old value before changing it, as a copy, because setenv may invalidate the pointer
  // getenv returned. A null value unsets the variable.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // Undoes the changes newest first, so a name set twice gets its first value back: from 1,
  // setting 2 and then 3 saves 1 and 2, and restores 2 and then 1.
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1)
                 : ::unsetenv(it->first.c_str());
    }
  }

 private:
  // No value means the variable was unset, which differs from set but empty.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

mode_t mode_of(const fs::path& p) {
  // Zeroed, so that a path that cannot be read gives mode 0 and fails the comparison.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(DataDir, EnvironmentChoice) {
  testing::TempHome home;
  fs::path shared = core::paths::shared_data_dir();
  struct Case {
    const char* zindo;
    const char* kestomar;
    std::string expect;
  };
  // The first variable wins whenever it is set to valid UTF-8, even if blank, and a blank one
  // leads straight to the shared folder. The second is looked at only when the first is unset or
  // unreadable as text.
  const std::vector<Case> cases = {
      {nullptr, nullptr, shared.string()}, {"/data/z", "/data/k", "/data/z"},
      {nullptr, "/data/k", "/data/k"},     {nullptr, " /data/k ", " /data/k "},  // untrimmed
      {"  ", "/data/k", shared.string()},  // blank: the shared folder, not the fallback
      {"\xff\xfe", "/data/k", "/data/k"},  // not UTF-8: the fallback
      {nullptr, "", shared.string()},
  };
  for (const auto& c : cases) {
    // Inside the loop, so each case starts from the environment as it was before the test.
    EnvScope env;
    env.set("ZINDO_DATA_DIR", c.zindo);
    env.set("KESTOMAR_DATA_DIR", c.kestomar);
    EXPECT_EQ(data_dir().string(), c.expect)
        << (c.zindo ? c.zindo : "(unset)") << " / " << (c.kestomar ? c.kestomar : "(unset)");
  }
}

TEST(LogFile, RotatesOnlyAboveEightMebibytes) {
  testing::TempDir dir;
  fs::path log = dir.path() / "desktop.log";
  fs::path old = dir.path() / "desktop.log.1";
  testing::write_file(old, "older generation");
  std::ofstream(log).close();
  // Exactly at the limit the log stays, and the older generation is untouched. The size is set
  // without writing the bytes out.
  fs::resize_file(log, kLogRotateBytes);
  rotate_log(dir.path());
  EXPECT_TRUE(fs::exists(log));
  EXPECT_EQ(testing::read_file(old), "older generation");

  // One byte more, and the log replaces the older generation. Rotation leaves no new log behind;
  // opening one is a separate step.
  fs::resize_file(log, kLogRotateBytes + 1);
  rotate_log(dir.path());
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(fs::file_size(old), kLogRotateBytes + 1);
}

TEST(LogFile, FolderAndLogAreOwnerOnly) {
  testing::TempDir dir;
  fs::path data = dir.path() / "a" / "b";
  ASSERT_TRUE(create_private_dirs(data));
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
  ASSERT_TRUE(open_log(data));
  core::log::info("zindo_desktop_lib", "hello", {{"dir", data.string()}});
  // The log file's filter leaves this record out, while the info record above is kept.
  core::log::debug("zindo_kg", "not ours");
  EXPECT_EQ(mode_of(data / "desktop.log"), 0600u);
  std::string text = testing::read_file(data / "desktop.log");
  EXPECT_NE(text.find("hello"), std::string::npos);
  EXPECT_EQ(text.find("not ours"), std::string::npos);
  // A plain file in the way must give an error both as the folder itself and as a parent of it.
  testing::write_file(dir.path() / "file", "x");
  EXPECT_FALSE(create_private_dirs(dir.path() / "file"));
  EXPECT_FALSE(create_private_dirs(dir.path() / "file" / "sub"));
}

TEST(Menu, ApplicationEditAndWindowMenus) {
  auto bar = menu_bar();
  ASSERT_EQ(bar.menus.size(), 3u);
  EXPECT_EQ(bar.menus[0].title, "zindo");
  EXPECT_EQ(bar.menus[1].title, "Edit");
  EXPECT_EQ(bar.menus[2].title, "Window");
  const auto& app = bar.menus[0].items;
  ASSERT_EQ(app.size(), 11u);
  EXPECT_EQ(app[0].label, "About zindo");
  EXPECT_EQ(app[2].kind, shell::MenuItem::Kind::Custom);
  EXPECT_EQ(app[2].id, "settings");
  EXPECT_EQ(app[2].label, "Settings\u2026");
  // Eleven bytes: eight letters, plus three for the ellipsis in UTF-8.
  EXPECT_EQ(app[2].label->size(), 11u);
  EXPECT_EQ(app[2].accelerator, "CmdOrCtrl+,");
  EXPECT_EQ(app[3].kind, shell::MenuItem::Kind::Separator);
  EXPECT_EQ(app[10].label, "Quit zindo");
  EXPECT_EQ(bar.menus[1].items.size(), 7u);
  EXPECT_EQ(bar.menus[2].items.size(), 2u);
}

// What a headless run was asked to do.
struct Seen {
  std::optional<shell::MenuBar> menu;
  std::vector<shell::Dialog> dialogs;
};

// A backend without a window system: runs the setup hook and records what it was asked.
class HeadlessBackend final : public ShellBackend {
 public:
  explicit HeadlessBackend(Seen& seen) : seen_(seen) {}
  shell::Shell& shell() override { return shell_; }
  // Returns as soon as the setup hook is done, so a run never waits for a user. A quit from within
  // the hook only stores its code, which is then returned here: 1 after a failed setup, otherwise
  // 0.
  int run_loop(std::function<void()> on_ready) override {
    on_ready();
    return code_;
  }
  void quit(int code) override { code_ = code; }
  core::Result<> set_menu(const shell::MenuBar& bar) override {
    seen_.menu = bar;
    return {};
  }
  void show_dialog_blocking(const shell::Dialog& d) override { seen_.dialogs.push_back(d); }
  bool restart_requested() const override { return false; }

 private:
  // A reference, so the record must outlive the whole run.
  Seen& seen_;
  shell::HeadlessShell shell_;
  int code_ = 0;
};

// Calls the program's entry point with the usual null-terminated argument array and returns its
// exit code. The factory also checks that the loaded configuration names the main window first.
int run_headless(Seen& seen) {
  char arg0[] = "zindo-desktop";
  char* argv[] = {arg0, nullptr};
  return run(1, argv, [&](shell::Host, const config::AppContext& ctx) {
    EXPECT_EQ(ctx.config.windows.at(0).label, "main");
    return std::make_unique<HeadlessBackend>(seen);
  });
}

TEST(Startup, UnusableDataDirShowsTheFatalDialogAndExitsOne) {
  testing::TempHome home;
  testing::write_file(home.path() / "plain-file", "x");
  // A folder below a plain file can never be created, whatever rights the user running the test
  // has.
  fs::path bad = home.path() / "plain-file" / "data";
  EnvScope env;
  env.set("ZINDO_DATA_DIR", bad.c_str());
  Seen seen, *b = &seen;
  EXPECT_EQ(run_headless(seen), 1);
  ASSERT_EQ(b->dialogs.size(), 1u);
  EXPECT_EQ(b->dialogs[0].title, "zindo can't start");
  EXPECT_EQ(b->dialogs[0].kind, shell::DialogKind::Error);
  const std::string& text = b->dialogs[0].text;
  EXPECT_TRUE(text.starts_with("zindo could not open its workspace database.\n\n")) << text;
  EXPECT_NE(text.find("\n\nIt lives in " + bad.string() +
                      ". Quitting any other copy of zindo and reopening usually clears this."),
            std::string::npos)
      << text;
  // Setup stopped at the database, before the menu was set.
  EXPECT_FALSE(b->menu);
}

TEST(Startup, SetupOpensTheDatabaseAndSetsTheMenu) {
  testing::TempHome home;
  fs::path data = home.path() / "data";
  EnvScope env;
  env.set("ZINDO_DATA_DIR", data.c_str());
  Seen seen, *b = &seen;
  EXPECT_EQ(run_headless(seen), 0);
  EXPECT_TRUE(b->dialogs.empty());
  ASSERT_TRUE(b->menu);
  EXPECT_EQ(b->menu->menus.size(), 3u);
  EXPECT_TRUE(fs::exists(data / "zindo.db"));
  EXPECT_TRUE(fs::is_directory(data / "queue-images"));
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "desktop.log"), 0600u);
  EXPECT_TRUE(fs::is_directory(home.path() / ".claude" / "themes"));
}

TEST(Startup, AFailingThemeInstallIsOnlyAWarning) {
  testing::TempHome home;
  fs::path data = home.path() / "data";
  // With a plain file as HOME the theme folder cannot be made, while the data folder lies
  // elsewhere and still works. Startup must go on, with exit code 0 and a menu.
  testing::write_file(home.path() / "not-a-home", "x");
  EnvScope env;
  env.set("ZINDO_DATA_DIR", data.c_str());
  env.set("HOME", (home.path() / "not-a-home").c_str());
  Seen seen;
  EXPECT_EQ(run_headless(seen), 0);
  EXPECT_TRUE(seen.menu);
  std::string log = testing::read_file(data / "desktop.log");
  EXPECT_NE(log.find("failed to install Claude Code themes: "), std::string::npos) << log;
}

// Runs the program headless while a request waits on a silent server: whether it ended,
// cancelled, soon after the window went.
bool quitting_ends_a_waiting_request() {
  testing::TempHome home;
  EnvScope env;
  env.set("ZINDO_DATA_DIR", (home.path() / "data").c_str());
  testing::HttpServer silent;
  // Holds the answer back for 60 seconds, far beyond the 10 allowed below, so only a cancel can
  // end the request in time.
  silent.on("/", [](testing::HttpServer::Conn& c, const std::string&) {
    c.pause(std::chrono::seconds(60));
  });
  // Written by the worker and read only after the join, so it needs no lock.
  std::optional<core::http::Result<core::http::Answer>> got;
  std::thread worker;
  Seen seen;
  auto t0 = std::chrono::steady_clock::now();
  char arg0[] = "zindo-desktop";
  char* argv[] = {arg0, nullptr};
  run(1, argv, [&](shell::Host, const config::AppContext&) {
    // Started from the factory, because run() returns soon after the backend is made. The request
    // may begin before or after the cancel; either way it has to end as cancelled.
    worker = std::thread([&] {
      core::http::Request r;
      r.url = silent.url("/");
      core::http::Options o;
      o.allow_plain_http = true;
      got = core::http::fetch(r, o);
    });
    return std::make_unique<HeadlessBackend>(seen);
  });
  worker.join();
  bool quick = std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10);
  // Being quick is not enough: a refused connection would also end early, so the error must be the
  // cancel itself.
  return quick && got && !*got && (*got).error().kind == core::http::Failure::Cancelled;
}

// In a child process, since the cancel holds for the rest of the process. The child says
// how it went through a pipe (the program's exit work may leave its own mark on the exit
// status); the test process runs one test alone, so nothing else runs when it forks.
TEST(ExitCleanup, QuittingEndsRequestsStillWaiting) {
  int fds[2];
  // Close-on-exec keeps programs started by the child from holding the pipe open after it has
  // ended.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    char verdict = quitting_ends_a_waiting_request() ? 'y' : 'n';
    (void)!::write(fds[1], &verdict, 1);
    // Leaves without running exit handlers or destructors, which belong to the parent's test run.
    std::_Exit(0);
  }
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  char verdict = 0;
  // The poll also wakes when the child dies without writing; the read then gets nothing and the
  // verdict stays 0, as it does after the 120 seconds.
  if (::poll(&p, 1, 120'000) == 1) (void)!::read(fds[0], &verdict, 1);
  ::close(fds[0]);
  // Ends a child that gave no verdict, as the wait below would otherwise block for as long as it
  // hangs.
  if (verdict == 0) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(verdict, 'y') << "the request was still waiting after the program quit";
}

TEST(ExitCleanup, WaitsForTheReaperAtMostTheLimit) {
  auto t0 = std::chrono::steady_clock::now();
  // A reaper that finishes at once must not use up the five-second limit.
  await_exit_reaper([] {}, std::chrono::seconds(5));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));

  testing::TempDir dir;
  ASSERT_TRUE(open_log(dir.path()));
  // Shared ownership, because the waiting task can outlast the call that gave up on it. Its copy
  // of the future keeps the state valid.
  auto release = std::make_shared<std::promise<void>>();
  auto gate = release->get_future().share();
  t0 = std::chrono::steady_clock::now();
  await_exit_reaper([gate] { gate.wait(); }, std::chrono::milliseconds(200));
  auto waited = std::chrono::steady_clock::now() - t0;
  // Lets the task left behind finish; it would otherwise block for good.
  release->set_value();
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_NE(testing::read_file(dir.path() / "desktop.log")
                .find("docker did not finish removing this run's jails in 200ms"),
            std::string::npos);
}

}  // namespace
}  // namespace zindo::desktop
