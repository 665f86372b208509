// The one door from desktop code to the window system. Desktop code emits events to every
// window, sends bytes to front-end output channels, shows native dialogs and answers IPC
// requests only through `Shell` and `Request`; the GTK/WebKit implementation (gtk_*.cpp) and
// the headless one that tests drive (headless.hpp) sit behind it.
//
// Threads: `emit`, `send_channel` and `show_dialog` may be called from any thread and never
// wait for the UI. The implementation queues the work onto the UI thread (GTK: the default
// main context) and returns at once; events and channel data from one thread arrive in the
// order they were sent. A `Responder` may likewise be called from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace zindo::shell {

// Who sent a request: the window's label ("main", "voice", "pane-<pane id>") and the origin
// of the page loaded in it (scheme://host[:port]), for the permission check.
struct Caller {
  std::string window_label;
  std::string origin;
};

// One answer to one request. On success `body` is compact JSON text (the command's result,
// "null" when it has none); on failure it is the plain error text the front end's call
// rejects with.
struct Answer {
  bool ok = false;
  std::string body;

  static Answer success(std::string json_text) { return {true, std::move(json_text)}; }
  static Answer failure(std::string text) { return {false, std::move(text)}; }
};

// Delivers the one answer of a request. Calling it a second time does nothing; a responder
// dropped without an answer rejects the call, so a front-end promise never hangs.
class Responder {
 public:
  using Sink = std::function<void(Answer)>;

  Responder() = default;
  explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void operator()(Answer answer) const {
    if (state_) state_->deliver(std::move(answer));
  }
  void ok(std::string json_text) const { (*this)(Answer::success(std::move(json_text))); }
  void err(std::string text) const { (*this)(Answer::failure(std::move(text))); }
  bool answered() const { return !state_ || state_->answered(); }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  class State {
   public:
    explicit State(Sink sink) : sink_(std::move(sink)) {}
    ~State() {
      if (sink_) sink_(Answer::failure("the command ended without an answer"));
    }
    void deliver(Answer answer) {
      Sink sink;
      {
        std::lock_guard lock(mu_);
        sink.swap(sink_);
      }
      if (sink) sink(std::move(answer));
    }
    bool answered() {
      std::lock_guard lock(mu_);
      return !sink_;
    }

   private:
    std::mutex mu_;
    Sink sink_;
  };
  std::shared_ptr<State> state_;
};

// One IPC request as the shell hands it to the desktop's dispatcher.
struct Request {
  std::string cmd;
  core::Json args = core::Json::object();  // normally an object of argument keys
  // Set when the call carried a raw byte body instead of JSON arguments.
  std::optional<std::vector<std::uint8_t>> raw_body;
  Caller caller;
  Responder respond;
};

// The dispatcher the shell calls once per request, on the thread that delivers requests.
// True: the request is the dispatcher's; it has moved `respond` out and answers (now or from
// a task). False: the name is not one of the program's commands, the request is untouched,
// and the shell answers it itself with `command_not_found`.
using Dispatcher = std::function<bool(Request&)>;

// The answer to a message the page posts that is not a request.
inline constexpr std::string_view kMalformedMessage = "malformed IPC message";

// What a request message names: the command (text under "cmd") and its arguments (the value
// under "args", an empty object when absent).
struct Message {
  std::string cmd;
  core::Json args = core::Json::object();
};
// Reads one message the page posts, with the JSON reader for outside input (so nesting past
// its depth cap is refused); anything but an object with a text "cmd" is malformed.
std::optional<Message> read_message(std::string_view text);
std::optional<Message> message_of(core::Json message);

inline std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// A front-end output channel: a streaming callback the page created in one window, named by
// the number the shell gave it. Its JSON form in request arguments is the text
// "__CHANNEL__:" followed by that number.
struct Channel {
  std::string window_label;
  std::uint32_t id = 0;
};

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// Reads a channel argument sent from `caller`'s window; the error is the shell's text for a
// value that is not a channel.
inline std::optional<Channel> parse_channel(const core::Json& value, const Caller& caller) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  std::string_view digits = std::string_view(text).substr(kChannelPrefix.size());
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (id > 0xFFFFFFFFull) return std::nullopt;
  return Channel{caller.window_label, static_cast<std::uint32_t>(id)};
}
inline constexpr std::string_view kNotAChannel = "expected a channel created by the page";

// Bytes handed to channels that the page has not yet taken, per channel. A page that stops
// reading a channel cannot make the desktop hold more than `limit` bytes for it: a send that
// would exceed it is refused. Senders ask `has_room` first and, while a slow page catches up,
// wait for `when_room` to wake them; a send refused all the same drops that channel.
class ChannelBacklog {
 public:
  static constexpr std::size_t kDefaultLimit = 8u << 20;  // 8 MiB per channel
  explicit ChannelBacklog(std::size_t limit = kDefaultLimit) : limit_(limit) {}

  // Counts `bytes` as in flight for `channel`; false (nothing counted) over the limit.
  bool reserve(const Channel& channel, std::size_t bytes) {
    std::lock_guard lock(mu_);
    auto& n = pending_[{channel.window_label, channel.id}];
    if (n + bytes > limit_) return false;
    n += bytes;
    return true;
  }
  // The page has taken `bytes` of the channel (or they were dropped).
  void release(const Channel& channel, std::size_t bytes) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find({channel.window_label, channel.id});
      if (it == pending_.end()) return;
      it->second -= std::min(it->second, bytes);
      if (it->second == 0) pending_.erase(it);
      take_due(due);
    }
    for (auto& f : due) f();
  }
  // Everything in flight to the channels of one window: its page has gone or started over.
  void release_window(const std::string& window_label) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      std::erase_if(pending_, [&](const auto& e) { return e.first.first == window_label; });
      take_due(due);
    }
    for (auto& f : due) f();
  }
  // Whether `bytes` more fit now; an empty channel always takes the next send.
  bool has_room(const Channel& channel, std::size_t bytes) const {
    std::lock_guard lock(mu_);
    return fits(channel, bytes);
  }
  // Calls `wake` once, on the thread that makes room (at once when `bytes` fit now).
  void when_room(const Channel& channel, std::size_t bytes, std::function<void()> wake) {
    {
      std::lock_guard lock(mu_);
      if (!fits(channel, bytes)) {
        waiters_.push_back({channel, bytes, std::move(wake)});
        return;
      }
    }
    wake();
  }
  std::size_t pending(const Channel& channel) const {
    std::lock_guard lock(mu_);
    auto it = pending_.find({channel.window_label, channel.id});
    return it == pending_.end() ? 0 : it->second;
  }

 private:
  struct Waiter {
    Channel channel;
    std::size_t bytes;
    std::function<void()> wake;
  };
  bool fits(const Channel& channel, std::size_t bytes) const {
    auto it = pending_.find({channel.window_label, channel.id});
    std::size_t n = it == pending_.end() ? 0 : it->second;
    return n == 0 || n + bytes <= limit_;
  }
  void take_due(std::vector<std::function<void()>>& due) {
    std::erase_if(waiters_, [&](Waiter& w) {
      if (!fits(w.channel, w.bytes)) return false;
      due.push_back(std::move(w.wake));
      return true;
    });
  }

  std::size_t limit_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::uint32_t>, std::size_t> pending_;
  std::vector<Waiter> waiters_;
};

enum class DialogKind { None, Info, Warning, Error };

// A native message dialog. With `cancel_label` it is a confirmation with two buttons.
struct Dialog {
  std::string title;
  std::string text;
  DialogKind kind = DialogKind::None;
  std::string ok_label = "OK";
  std::optional<std::string> cancel_label;
};

// An image on the clipboard as 8-bit RGBA pixels, row by row without padding.
struct ClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};
// What reading the clipboard's image found: an image, none, or the clipboard's error text.
struct ClipboardRead {
  std::optional<ClipboardImage> image;
  std::string error;  // not empty when the clipboard could not be read
};

// Window events the shell reports to the desktop.
enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Other };
struct WindowEvent {
  std::string window_label;
  WindowEventKind kind = WindowEventKind::Other;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Emits `event` to every window with `payload_json` (compact JSON text) as its payload.
  // False when it could not be queued (the shell is shutting down).
  virtual bool emit(std::string_view event, std::string payload_json) = 0;

  // Sends one chunk of bytes to an output channel. False when the channel's window is gone,
  // so the sender can drop the subscription.
  virtual bool send_channel(const Channel& channel, std::span<const std::uint8_t> data) = 0;

  // False while the page has not yet taken enough of what was sent to the channel for
  // `bytes` more to fit: a sender that must lose nothing waits and asks again.
  virtual bool channel_has_room(const Channel& channel, std::size_t bytes) const {
    (void)channel;
    (void)bytes;
    return true;
  }
  // Calls `wake` once, from any thread, when `bytes` more fit in the channel: at once when
  // they fit now, else when the page has taken enough. A waiter is not told when the
  // channel goes; it keeps its own time limit.
  virtual void when_room(const Channel& channel, std::size_t bytes, std::function<void()> wake) {
    (void)channel;
    (void)bytes;
    wake();
  }

  // Shows a dialog without blocking the caller. `on_answer` runs exactly once, on the UI
  // thread (headless: on the thread that answers), with true when the user chose the
  // confirming button and false for cancel or closing the dialog.
  virtual void show_dialog(Dialog dialog, std::function<void(bool)> on_answer) = 0;

  // The image on the system clipboard, if it holds one. Called on the thread that delivers
  // requests (the UI thread), where the clipboard can be waited for.
  virtual ClipboardRead read_clipboard_image() { return {}; }

  // The icon `icon` (a name of the desktop's icon theme, or an absolute image file) as PNG
  // bytes, scaled to at most `size` pixels on its longer side; none when there is no such
  // icon. May be called from any thread; waits for the UI thread at most a few seconds.
  virtual std::optional<std::string> icon_png(std::string_view icon, int size) {
    (void)icon;
    (void)size;
    return std::nullopt;
  }
};

// Hooks the desktop gives the shell implementation; they run on the UI thread.
struct Host {
  Dispatcher dispatch;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const WindowEvent&)> on_window;
};

}  // namespace zindo::shell
