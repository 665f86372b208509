// The shell without a window system, for tests and the command test driver: it records every
// emitted event and the latest chunks of channel data (observers see every chunk), hands
// dialogs to scripted answers (or keeps them pending until answered), and can wait for an
// event to arrive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace zindo::shell {

struct EmittedEvent {
  std::string name;
  std::string payload;  // compact JSON text
};

struct ChannelChunk {
  Channel channel;
  std::vector<std::uint8_t> data;
};

class HeadlessShell final : public Shell {
 public:
  // Channel data kept for `channel_data`, in bytes: past it the oldest chunks go (and are
  // counted), so a flood through the driver takes bounded memory.
  static constexpr std::size_t kDefaultKeptBytes = 16u << 20;
  explicit HeadlessShell(std::size_t kept_bytes = kDefaultKeptBytes) : kept_limit_(kept_bytes) {}

  bool emit(std::string_view event, std::string payload_json) override;
  bool send_channel(const Channel& channel, std::span<const std::uint8_t> data) override;
  bool channel_has_room(const Channel& channel, std::size_t bytes) const override;
  void when_room(const Channel& channel, std::size_t bytes, std::function<void()> wake) override;
  void show_dialog(Dialog dialog, std::function<void(bool)> on_answer) override;
  ClipboardRead read_clipboard_image() override;
  // The icons the theme stand-in knows, by name, as PNG bytes (the size is not applied).
  std::optional<std::string> icon_png(std::string_view icon, int size) override;
  void set_icon(std::string name, std::string png);
  // What the next clipboard reads find.
  void set_clipboard(ClipboardRead content);

  // Observers called (outside the shell's lock) right after something is recorded; the test
  // driver prints from them.
  void on_event(std::function<void(const EmittedEvent&)> f);
  void on_channel(std::function<void(const ChannelChunk&)> f);
  void on_dialog(std::function<void(const Dialog&)> f);

  // Answers for the next dialogs, oldest first. A dialog shown with no scripted answer stays
  // pending until `answer_dialog`.
  void script_dialog_answer(bool confirm);
  // Answers the oldest pending dialog; false when none is pending.
  bool answer_dialog(bool confirm);

  // Channels whose window has gone: sending to them fails.
  void close_channel(const Channel& channel);
  // While held, every channel reports no room, as a page that has stopped taking output;
  // letting go wakes the senders waiting for room.
  void hold_channels(bool held);

  std::vector<EmittedEvent> events() const;
  // The chunks kept, oldest first, and how many older ones were let go.
  std::vector<ChannelChunk> channel_data() const;
  std::size_t dropped_chunks() const;
  std::vector<Dialog> dialogs() const;
  std::size_t pending_dialogs() const;

  // Waits until an event named `name` has been emitted (counting earlier ones) and returns
  // the first; nullopt on time-out.
  std::optional<EmittedEvent> wait_event(const std::string& name,
                                         std::chrono::milliseconds timeout) const;
  // Refuses further emits, as a shell does while shutting down.
  void shut_down();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool down_ = false;
  bool held_ = false;
  std::vector<EmittedEvent> events_;
  std::size_t kept_limit_;
  std::size_t kept_bytes_ = 0;
  std::size_t dropped_ = 0;
  std::deque<ChannelChunk> chunks_;
  std::vector<std::function<void()>> room_waiters_;
  std::vector<Dialog> dialogs_;
  ClipboardRead clipboard_;
  std::map<std::string, std::string, std::less<>> icons_;
  std::deque<bool> scripted_;
  std::deque<std::function<void(bool)>> pending_;
  std::set<std::pair<std::string, std::uint32_t>> closed_;
  std::function<void(const EmittedEvent&)> event_observer_;
  std::function<void(const ChannelChunk&)> channel_observer_;
  std::function<void(const Dialog&)> dialog_observer_;
};

}  // namespace zindo::shell
