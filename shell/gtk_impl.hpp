// Private to the GTK shell: the state shared by its window, IPC and command modules.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "shell/gtk_shell.hpp"
#include "shell/outbox.hpp"

namespace zindo::shell {

// An ask of the page for channel data, answered when there are bytes for it: the reply to
// its message (a reference is held on it, and on the script context to answer in).
struct HeldPull {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
};

struct WindowRec {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* menubar_slot = nullptr;    // the box the menu bar goes into (main window only)
  std::map<std::string, int> listened;  // event name -> listeners in the current page
  bool painted = false;                 // the first loaded page has been shown
  // The page's asks for channel data waiting for bytes, oldest first, and its ask of the
  // quiet lane.
  std::deque<HeldPull> pulls;
  std::optional<HeldPull> quiet_pull;
};

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  Host host;
  GtkOptions opt;
  WebKitWebContext* context = nullptr;
  GtkAccelGroup* accel = nullptr;
  std::optional<MenuBar> menu;

  // UI thread only.
  std::map<std::string, std::unique_ptr<WindowRec>> windows;
  uint32_t next_listener = 1;
  bool main_handed_to_automation = false;
  int automation_windows = 0;

  // Any thread.
  mutable std::mutex live_mu;
  std::set<std::string> live;  // labels of windows that are open
  ChannelBacklog backlog;      // channel bytes the pages have not taken yet
  // Channel data on its way to each window's page (by label), framed, until it asks for it.
  std::mutex outbox_mu;
  std::map<std::string, Outbox> outbox;
  std::atomic<bool> down{false};
  std::atomic<int> exit_code{0};
  std::atomic<bool> restart{false};
  std::atomic<bool> loop_running{false};
  std::atomic<bool> quit_requested{false};
  // Work waiting for the main window's first painted frame; run once, then cleared.
  std::vector<std::function<void()>> after_first_frame;
  bool first_frame_seen = false;
  guint first_frame_timer = 0;  // the fallback that runs the work without a frame
  void run_after_first_frame();

  // Runs `f` on the UI thread, after what was queued before it.
  void post(std::function<void()> f);

  // A window starts loading its page at once; `show` false leaves it unmapped until
  // `show_window`, so that its web process starts while the caller prepares.
  WindowRec* create_window(const WindowSpec& layout, bool show = true);
  void show_window(WindowRec& rec);
  WindowRec* find(const std::string& label);
  // Queues an event for every open window (or only `target`) behind the data already
  // queued for it; any thread. The page's bridge hands it to its listeners.
  void emit_now(const std::string& event, const std::string& payload_json,
                const std::optional<std::string>& target);
  void install_menu(WindowRec& rec);
  // The page's notes of what it has taken; false for any other request of the scheme.
  bool channel_request(WebKitURISchemeRequest* request, WebKitWebView* view);
  // The page's ask for channel data (with what it has taken), held until there are bytes.
  void channel_pull(WindowRec& rec, std::string_view query, HeldPull pull);
  // Takes in what an ask's or a note's query tells: what the page has taken, and how far it
  // has got with the answers; true when it is the quiet lane's ask.
  bool take_pull_query(const WindowRec& rec, std::string_view query);
  // Queues one frame (a channel's chunk, or an event under id 0) for a window's page; any
  // thread.
  void queue_frame(const std::string& label, std::uint32_t id, std::span<const std::uint8_t> data);
  // The next answer of the main lane, or of the quiet lane (`quiet`), for a window's page.
  Outbox::Answer take_outbox(const std::string& label, bool quiet);
  void deliver_channels(const std::string& label);
  // The window's page has gone or started over: what was on its way to it goes.
  void reset_channels(WindowRec& rec);
  void quit_now(int code);

  void on_message(WindowRec& rec, JSCValue* value, WebKitScriptMessageReply* reply);
  std::string origin_of(WebKitWebView* view) const;
  // The shell's own commands; the access check has let `request` through.
  void shell_command(WindowRec& rec, Request& request);
  // Opens `url` in the system's browser when the opener's checks let `rec` open it.
  void open_outside(WindowRec& rec, const std::string& url);
};

// What a shell command's handler is given beside its decoded arguments: the shell, the
// window that called, and the request (answered through `request.respond`).
struct ShellCall {
  GtkShell::Impl& shell;
  WindowRec& rec;
  Request& request;
};

// "scheme://host[:port]" of a URL; the URL itself when it has no authority.
std::string url_origin(std::string_view url);

}  // namespace zindo::shell
