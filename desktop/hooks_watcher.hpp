// The one reader of the hooks logs: `hooks.jsonl` in the shared data directory and, for
// secure panes, `hooks.d/<pane>.jsonl`. Every tick (800 ms) it takes the lines added since
// its last look (at most 1 MiB per file), forwards each record as "hook://event" and turns
// session starts, prompts, turn ends, permission requests and notifications into the pane's
// status where the pane's screen does not say otherwise, counting
// prompts and recording status changes in the pane's provenance session. A per-pane log's
// lines must name the pane of their file; others are dropped. Handled text is truncated
// past 4 MiB (main log) or 512 KiB (per-pane log); per-pane logs idle for a day are deleted
// at start. Each run starts at the end of every existing log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "desktop/state.hpp"

namespace zindo::desktop::hooks {

namespace fs = std::filesystem;

inline constexpr auto kWatchTick = std::chrono::milliseconds(800);
inline constexpr std::uint64_t kReadCap = 1048576;
inline constexpr std::uint64_t kMainLogLimit = 4194304;
inline constexpr std::uint64_t kPaneLogLimit = 524288;
inline constexpr std::chrono::seconds kPaneLogAge{86400};
inline constexpr std::string_view kHookEvent = "hook://event";

struct Appended {
  std::string text;
  std::uint64_t offset = 0;  // the position after the kept bytes
};
// The text appended to `path` since `offset` (from the start when the file is now shorter),
// at most 1 MiB and then ending on a whole line; none when there is nothing new or the file
// cannot be read.
std::optional<Appended> read_appended(const fs::path& path, std::uint64_t offset);

// Deletes the per-pane logs in `dir` last modified more than a day before `now`.
void prune_jail_logs(const fs::path& dir, std::chrono::system_clock::time_point now);

// "idle" when the message says the agent waits for input; "awaiting_input" otherwise.
AgentStatus notification_status(const std::optional<std::string>& message);

// The status an event stands for: a session start or turn end idle, a prompt working, a
// permission request awaiting input, a notification as its message says; none for others.
std::optional<AgentStatus> event_status(std::string_view event,
                                        const std::optional<std::string>& message);

// Whether a hook's status may replace the pane's. The screen shows what is true now, so a
// hook does not stand where the screen shows another verdict, nor when it was written (Unix
// seconds) before the screen's latest change; a session start does not end work in progress
// (Codex starts its session at the first prompt).
bool hook_stands(const PaneStatus& held, std::string_view event, AgentStatus next,
                 std::optional<std::int64_t> written);

// Applies one record to its pane: counts a prompt and, where the hook stands, changes the
// status. Records for other events or panes that are not open change nothing.
asio::awaitable<void> apply_event_status(App app, core::Json record);

class Watcher {
 public:
  explicit Watcher(fs::path data_dir) : data_(std::move(data_dir)) {}

  // Creates the main log when missing, starts every log at its current end and prunes old
  // per-pane logs.
  void start(std::chrono::system_clock::time_point now);
  // One look at the per-pane logs, then at the main log.
  asio::awaitable<void> pass(App app);

  std::uint64_t offset() const { return offset_; }

 private:
  asio::awaitable<void> pane_pass(App app);
  asio::awaitable<void> main_pass(App app);

  fs::path data_;
  std::uint64_t offset_ = 0;
  std::map<fs::path, std::uint64_t> pane_offsets_;
  bool rotate_failed_ = false;
};

// Starts the watcher over the shared data directory as a task that never ends.
void spawn_watcher(App app);
// The same over `data_dir` with its own tick, for tests.
void spawn_watcher(App app, fs::path data_dir, std::chrono::milliseconds tick);

}  // namespace zindo::desktop::hooks
