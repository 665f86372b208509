// The pane output loop and what hangs off it: every live pane has one loop task that reads
// the pane's output channel, gathers chunks into batches (a small batch with nothing else
// waiting goes on at once, unless a large one went less than 8 ms before; otherwise up to
// 64 KiB or 8 ms), runs the agent's status detector
// over each batch, keeps the pane's status and announces changes ("agent://status/<id>"),
// appends the batch to the pane's output ring and sends it to the subscribed front-end
// channels. Every 500 ms it turns a pane that has shown no work for 3 s back to idle and
// polls the process; at the end it publishes the final status and "pty://exit/<id>",
// removes the pane and ends its provenance session. While the loop waits idle, the pane's
// reader thread passes a lone small batch (a keystroke's echo) on itself, the same way, so
// that it reaches the page without waking the loop.
//
// Also here: output subscriptions with replay (`subscribe`, `unsubscribe`) and the persisted
// scrollback (`persist_pane_buffers`, `get_persisted_pane_buffer`).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/status_tracker.hpp"
#include "desktop/state.hpp"

namespace zindo::desktop::pty_bridge {

inline constexpr std::size_t kBatchMax = 65536;
inline constexpr std::size_t kBatchSmall = 4096;
inline constexpr auto kBatchWait = std::chrono::milliseconds(8);
inline constexpr auto kTick = std::chrono::milliseconds(500);
inline constexpr std::int64_t kScrollbackMaxAge = 1209600;  // 14 days, in seconds

// Feeds the agent's detector and the pane's screen model the way the loop does, and keeps
// the idle rule (core/status_tracker).
using Detection = core::status::Tracker;

// What the loop of one pane is given.
struct Pane {
  std::string pane_id;
  std::string kind;
  pty::OutputReceiver output;
  pty::PtyHandle handle;
  std::shared_ptr<StatusCell> status;
  std::shared_ptr<SharedOutput> shared_output;
  std::optional<PaneRecorder> recorder;
};

// The one way to change a pane's status, in a held write of its cell: nothing when it already
// is `next`; otherwise it is set, recorded in the pane's provenance session behind the
// session's earlier writes, and announced as "agent://status/<id>". True when it changed.
bool set_status(App& app, const std::string& pane_id, PaneStatus& held,
                const std::optional<PaneRecorder>& recorder, AgentStatus next);

// Starts the pane's loop as a detached task and returns at once.
void spawn_output_loop(App app, Pane pane);

// Queues a provenance write of the pane's session behind the earlier ones; does not wait.
void record(const PaneRecorder& recorder,
            std::function<void(const core::provenance::Recorder&)> write);
// Ends the session behind its earlier writes and waits until that is done.
asio::awaitable<void> finish_session(PaneRecorder recorder, std::string outcome,
                                     std::string last_status);

// Output subscriptions. The replay (the ring, oldest first) and the registration happen in
// one hold of the pane's output mutex, so every batch reaches the channel exactly once.
core::Result<std::uint32_t> subscribe(App& app, const PaneMap& panes, const std::string& pane_id,
                                      const shell::Channel& channel, bool replay);
void unsubscribe(const PaneMap& panes, const std::string& pane_id, std::uint32_t channel_id);

// Saves the ring of every pane with output since its last save, then drops saved copies
// older than 14 days.
asio::awaitable<core::Result<void>> persist_pane_buffers(App app);
core::Result<std::vector<std::uint8_t>> get_persisted_pane_buffer(const core::db::Pool& pool,
                                                                  const std::string& pane_id);

}  // namespace zindo::desktop::pty_bridge
