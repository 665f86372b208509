// The shell on GTK 3 and WebKitGTK: native windows hosting web views, our URL scheme serving
// the embedded front end, IPC from pages (a script message handler plus a bridge script
// injected at document start that gives the page `invoke`, `listen`/`unlisten` and output
// channels), events and channel data delivered on the UI thread, native dialogs, the menu,
// and the shell's own commands ("plugin:<module>|<command>") behind the desktop's access
// check. Everything touching GTK runs on the thread that calls `run`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "shell/menu.hpp"
#include "shell/shell.hpp"

namespace zindo::shell {

struct SchemeResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct WindowSpec {
  std::string label;
  std::string url;  // a path of the application origin ("index.html?pane=1")
  std::string title;
  int width = 800, height = 600;
  std::optional<int> min_width, min_height;
  std::string background = "#121212";  // CSS colour painted before and around the page
  bool hidden_title = false;  // for an overlay title bar; the window manager's bar shows it
  bool resizable = true;
};

// The desktop's access authority, seen from the shell.
struct AccessHooks {
  // true: one of the program's own commands (to the dispatcher); false: a shell command that
  // may run; an error: the refusal text the call is answered with.
  std::function<core::Result<bool>(std::string_view cmd, const Caller& caller)> decide;
  // Whether the opener may open `target` (a URL or a path), optionally with a named program.
  std::function<core::Result<>(std::string_view cmd, const Caller& caller, std::string_view target,
                               std::optional<std::string_view> app)>
      check_open;
};

struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;
};

struct GtkOptions {
  std::string scheme = "zindo";
  std::string app_origin = "zindo://localhost";
  // Answers a request of the scheme: the full URL and the requesting page's origin.
  std::function<SchemeResponse(std::string_view url, std::string_view origin)> serve;
  AccessHooks access;
  AppInfo app;
  WindowSpec main_window;
  uint32_t icon_width = 0, icon_height = 0;
  std::vector<uint8_t> icon_rgba;
  bool automation = false;  // let WebDriver drive the windows (tests only)
  bool devtools = false;    // the web inspector (debug builds only)
};

class GtkShell final : public Shell {
 public:
  GtkShell(Host host, GtkOptions options);
  ~GtkShell() override;

  // Initialises GTK; false when there is no display to open.
  static bool init(int* argc, char*** argv);

  // Runs the event loop: the main window starts loading, `on_ready` runs (the setup hook; the
  // window shows after it returns), then until `quit`. Returns the exit code given to `quit`.
  int run(std::function<void()> on_ready);
  // Runs `work` on the UI thread once the main window has painted its first loaded page, or
  // after a few seconds without one (UI thread).
  void after_first_frame(std::function<void()> work);
  // Ends the event loop with `code`; any thread.
  void quit(int code);
  // True when the page asked for a restart before the loop ended.
  bool restart_requested() const;

  // Replaces the application menu (UI thread).
  core::Result<> set_menu(const MenuBar& bar);

  // Shows a modal message dialog and waits for it (UI thread).
  void show_dialog_blocking(const Dialog& dialog);

  bool emit(std::string_view event, std::string payload_json) override;
  bool send_channel(const Channel& channel, std::span<const std::uint8_t> data) override;
  bool channel_has_room(const Channel& channel, std::size_t bytes) const override;
  void when_room(const Channel& channel, std::size_t bytes, std::function<void()> wake) override;
  void show_dialog(Dialog dialog, std::function<void(bool)> on_answer) override;
  ClipboardRead read_clipboard_image() override;
  std::optional<std::string> icon_png(std::string_view icon, int size) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zindo::shell
