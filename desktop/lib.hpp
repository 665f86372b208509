// The start of zindo-desktop: choosing the data directory, the log file and its one-time
// rotation, the application context built on its own 8 MiB thread, the shell and its event
// loop, the setup hook (workspace database, state, menu, background work) and the exit
// clean-up. The window system comes in through `ShellBackend`, so all of it runs headless.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "desktop/config/app_config.hpp"
#include "desktop/runtime.hpp"
#include "desktop/state.hpp"
#include "shell/menu.hpp"
#include "shell/shell.hpp"

namespace zindo::desktop {

inline constexpr const char* kLogFile = "desktop.log";
inline constexpr std::uintmax_t kLogRotateBytes = 8u << 20;  // 8 MiB
inline constexpr const char* kDefaultLogFilter =
    "zindo_desktop_lib=debug,zindo_core=debug,zindo_pty=debug";
inline constexpr const char* kLogFilterVariable = "ZINDO_LOG";

// ZINDO_DATA_DIR, else KESTOMAR_DATA_DIR, else the shared data directory; a set but blank
// value means the shared data directory. Evaluated afresh on every call.
std::filesystem::path data_dir();
// Moves desktop.log to desktop.log.1 when it is larger than 8 MiB; failures are ignored.
void rotate_log(const std::filesystem::path& dir);
// Opens desktop.log for appending (owner-only) and sends every log record there.
bool open_log(const std::filesystem::path& dir);

// Opens the workspace database in the data directory and builds the application state.
core::Result<std::shared_ptr<AppState>> init_state();

// The window system as start-up sees it.
class ShellBackend {
 public:
  virtual ~ShellBackend() = default;
  virtual shell::Shell& shell() = 0;
  // Runs the event loop: `on_ready` first; the main window opens after it unless `quit` was
  // called. Returns the code given to `quit`.
  virtual int run_loop(std::function<void()> on_ready) = 0;
  virtual void quit(int code) = 0;
  virtual core::Result<> set_menu(const shell::MenuBar& bar) = 0;
  virtual void show_dialog_blocking(const shell::Dialog& dialog) = 0;
  virtual bool restart_requested() const = 0;
  // Runs `work` on the loop's thread once the main window has shown its page; without a
  // window, at once.
  virtual void after_first_frame(std::function<void()> work) { work(); }
};

// Builds the backend from the host hooks and the application context.
using BackendFactory = std::function<std::unique_ptr<ShellBackend>(
    shell::Host host, const config::AppContext& context)>;

// The application menu: "zindo" (About, Settings…, Services, Hide, Hide Others, Show All,
// Quit), "Edit" and "Window".
shell::MenuBar menu_bar();
core::Result<> build_menu(ShellBackend& backend);

// What the setup hook and the exit callback work on.
struct Application {
  ShellBackend& backend;
  App app;
  // Ends the process's event loop with this code (the fatal start-up path).
  std::function<void(int)> exit;
};

// The setup hook. On an unusable workspace database it logs, shows "zindo can't start" and
// ends the loop with code 1.
core::Result<> on_setup(Application& application);

enum class RunEvent { Ready, ExitRequested, Exit };

// The run-event callback: on the exit event, removes this run's secure-pane containers,
// waiting at most 5 s; every other event is ignored.
void on_run_event(App& app, RunEvent event);

// Background work the setup hook leaves until the main window has shown its page: the
// agents' hooks brought up to date, the hooks log watcher, the leftover-container reaper
// thread and the Claude Code theme files.
void start_background_work(App& app);

// Body of the start-up reaper thread: with a Docker command, removes secure-pane containers
// whose desktop process is gone, then orphaned egress proxies.
void reap_orphans_at_startup();

// Body of the exit reaper thread: with a Docker command, removes this process's secure-pane
// containers.
void reap_owned_at_exit();

// Runs `reap` on a detached thread and waits for it at most `limit`; past that, a WARN and
// the process goes on (the next start reaps what is left).
void await_exit_reaper(const std::function<void()>& reap, std::chrono::milliseconds limit);

// Runs `f` on a new thread with an 8 MiB stack and waits for it; false when the thread
// cannot be created. An exception escaping `f` is rethrown here.
bool run_on_big_stack(const std::function<void()>& f);

// The whole start-up; returns the process's exit status.
int run(int argc, char** argv, const BackendFactory& make_backend);

}  // namespace zindo::desktop
