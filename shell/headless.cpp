/*
 * Keeps the shell's traffic in memory under one mutex and plays the user's and page's part on
 * demand. Emits, channel chunks and dialogs follow one path: record under the lock, copy the
 * observer, unlock, notify the condition variable, then call the observer. Callbacks run unlocked
 * because the mutex is not recursive and they may call back into the shell. Setters such as the
 * clipboard and scripted answers must come before the call that is to find them.
 */
#include "shell/headless.hpp"

#include <algorithm>

namespace zindo::shell {

bool HeadlessShell::emit(std::string_view event, std::string payload_json) {
  EmittedEvent e{std::string(event), std::move(payload_json)};
  std::function<void(const EmittedEvent&)> observer;
  {
    std::lock_guard lock(mu_);
    if (down_) return false;
    events_.push_back(e);
    // The copy lets `on_event` replace the observer on another thread while this one runs; `e` is
    // likewise a local copy, since `events_` may reallocate once unlocked.
    observer = event_observer_;
  }
  cv_.notify_all();
  if (observer) observer(e);
  return true;
}

bool HeadlessShell::send_channel(const Channel& channel, std::span<const std::uint8_t> data) {
  ChannelChunk chunk{channel, std::vector<std::uint8_t>(data.begin(), data.end())};
  std::function<void(const ChannelChunk&)> observer;
  {
    std::lock_guard lock(mu_);
    // A refused chunk is neither recorded nor counted as dropped, and no observer sees it.
    if (down_ || closed_.contains({channel.window_label, channel.id})) return false;
    chunks_.push_back(chunk);
    kept_bytes_ += chunk.data.size();
    // With a limit of 10, chunks of 6 and 6 make 12, so the first goes and 6 remain. The newest
    // chunk stays even when it alone exceeds the limit.
    while (kept_bytes_ > kept_limit_ && chunks_.size() > 1) {
      kept_bytes_ -= chunks_.front().data.size();
      chunks_.pop_front();
      ++dropped_;
    }
    observer = channel_observer_;
  }
  cv_.notify_all();
  if (observer) observer(chunk);
  return true;
}

bool HeadlessShell::channel_has_room(const Channel&, std::size_t) const {
  std::lock_guard lock(mu_);
  return !held_;
}

void HeadlessShell::when_room(const Channel&, std::size_t, std::function<void()> wake) {
  {
    std::lock_guard lock(mu_);
    if (held_) {
      // Channel and size are not kept with the waiter: the hold covers all channels, so letting go
      // wakes everyone.
      room_waiters_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

void HeadlessShell::hold_channels(bool held) {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(mu_);
    held_ = held;
    // Swapping empties the list before any wake runs, so a wake that asks for room again cannot
    // disturb the loop below.
    if (!held) woken.swap(room_waiters_);
  }
  for (auto& f : woken) f();
}

void HeadlessShell::show_dialog(Dialog dialog, std::function<void(bool)> on_answer) {
  std::optional<bool> answer;
  std::function<void(const Dialog&)> observer;
  {
    std::lock_guard lock(mu_);
    dialogs_.push_back(dialog);
    observer = dialog_observer_;
    if (!scripted_.empty()) {
      // A scripted answer is used up by one dialog, whose callback then never enters `pending_`.
      answer = scripted_.front();
      scripted_.pop_front();
    } else {
      pending_.push_back(std::move(on_answer));
    }
  }
  cv_.notify_all();
  if (observer) observer(dialog);
  // Runs after the observer, so the dialog is reported before its answer takes effect.
  if (answer && on_answer) on_answer(*answer);
}

void HeadlessShell::on_event(std::function<void(const EmittedEvent&)> f) {
  std::lock_guard lock(mu_);
  event_observer_ = std::move(f);
}
void HeadlessShell::on_channel(std::function<void(const ChannelChunk&)> f) {
  std::lock_guard lock(mu_);
  channel_observer_ = std::move(f);
}
void HeadlessShell::on_dialog(std::function<void(const Dialog&)> f) {
  std::lock_guard lock(mu_);
  dialog_observer_ = std::move(f);
}

void HeadlessShell::script_dialog_answer(bool confirm) {
  std::lock_guard lock(mu_);
  // Serves later dialogs only; one already pending still needs `answer_dialog`.
  scripted_.push_back(confirm);
}

bool HeadlessShell::answer_dialog(bool confirm) {
  std::function<void(bool)> f;
  {
    std::lock_guard lock(mu_);
    if (pending_.empty()) return false;
    // Taken off the queue before it is called, so a callback that shows another dialog finds the
    // queue consistent.
    f = std::move(pending_.front());
    pending_.pop_front();
  }
  if (f) f(confirm);
  return true;
}

void HeadlessShell::close_channel(const Channel& channel) {
  std::lock_guard lock(mu_);
  closed_.insert({channel.window_label, channel.id});
}

std::vector<EmittedEvent> HeadlessShell::events() const {
  std::lock_guard lock(mu_);
  return events_;
}
std::vector<ChannelChunk> HeadlessShell::channel_data() const {
  std::lock_guard lock(mu_);
  return {chunks_.begin(), chunks_.end()};
}
std::size_t HeadlessShell::dropped_chunks() const {
  std::lock_guard lock(mu_);
  return dropped_;
}
ClipboardRead HeadlessShell::read_clipboard_image() {
  std::lock_guard lock(mu_);
  return clipboard_;
}

void HeadlessShell::set_clipboard(ClipboardRead content) {
  std::lock_guard lock(mu_);
  clipboard_ = std::move(content);
}

std::optional<std::string> HeadlessShell::icon_png(std::string_view icon, int) {
  std::lock_guard lock(mu_);
  auto it = icons_.find(icon);
  if (it == icons_.end()) return std::nullopt;
  return it->second;
}

void HeadlessShell::set_icon(std::string name, std::string png) {
  std::lock_guard lock(mu_);
  icons_[std::move(name)] = std::move(png);
}

std::vector<Dialog> HeadlessShell::dialogs() const {
  std::lock_guard lock(mu_);
  return dialogs_;
}
std::size_t HeadlessShell::pending_dialogs() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

std::optional<EmittedEvent> HeadlessShell::wait_event(const std::string& name,
                                                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::optional<EmittedEvent> found;
  // The search covers the whole record under the lock, so an event emitted before the wait began
  // is found at once.
  cv_.wait_for(lock, timeout, [&] {
    auto it = std::find_if(events_.begin(), events_.end(),
                           [&](const EmittedEvent& e) { return e.name == name; });
    if (it == events_.end()) return false;
    found = *it;
    return true;
  });
  return found;
}

void HeadlessShell::shut_down() {
  std::lock_guard lock(mu_);
  // Only `emit` and `send_channel` check this; dialogs, clipboard and icons keep working.
  down_ = true;
}

}  // namespace zindo::shell
