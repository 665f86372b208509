// The one shared state of zindo-desktop and the records of live panes.
//
// `AppState` is built once at start-up and never replaced; its fields are shared handles, so
// a task may keep one while the state lives on. A live pane is one `PaneEntry` in `panes`;
// its `PaneOutput` keeps the last 128 KiB of terminal output in an `OutputRing` with the
// front-end channels subscribed to it.
//
// Lock order: the `panes` lock before any pane's `status` lock or `output` mutex. Code that
// holds a pane's status lock or output mutex never waits for the `panes` lock, and the output
// mutex is held only for short sections that do not wait.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db.hpp"
#include "core/provenance.hpp"
#include "core/types.hpp"
#include "core/workspace.hpp"
#include "desktop/runtime.hpp"
#include "desktop/updater.hpp"
#include "pty/lib.hpp"
#include "shell/shell.hpp"

namespace zindo::desktop {

namespace voice {
struct VoiceState;
// A fresh voice state with no recording and no model (desktop/audio/voice_state.hpp).
std::shared_ptr<VoiceState> make_voice_state();
}  // namespace voice

// The last `kCapacity` bytes of a pane's output, oldest first. The storage is reserved once;
// appending never allocates.
class OutputRing {
 public:
  static constexpr std::size_t kCapacity = 131072;

  OutputRing() : buf_(kCapacity) {}

  // Appends a batch (of any length); the oldest bytes make room.
  void push(std::span<const std::uint8_t> bytes);
  // The content in stream order, in one allocation of exactly `size()` bytes.
  std::vector<std::uint8_t> snapshot_bytes() const;
  std::size_t size() const { return fill_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;  // index of the oldest byte
  std::size_t fill_ = 0;
};

struct PaneOutput {
  OutputRing ring;
  std::uint64_t total = 0;                  // bytes appended since spawn, dropped ones included
  std::vector<shell::Channel> subscribers;  // in subscription order
  std::uint64_t persisted_total = 0;        // `total` when the ring was last saved
  std::uint16_t rows = 0;                   // the terminal's size, for status detection
  std::uint16_t cols = 0;

  // Counts and keeps one batch: `total` and the ring change together.
  void append(std::span<const std::uint8_t> bytes) {
    total += bytes.size();
    ring.push(bytes);
  }
};

// A pane's output behind its own plain mutex.
struct SharedOutput {
  std::mutex mutex;
  PaneOutput value;
};

using core::types::AgentStatus;

// A pane's provenance session with the strand its writes run on: the database work happens
// on the blocking pool, one write after another in the order asked for, so the history keeps
// the order of the status changes while no status lock or output waits for the database.
struct PaneRecorder {
  core::provenance::Recorder session;
  std::shared_ptr<asio::strand<asio::thread_pool::executor_type>> writes;
};

// A pane's status with what its screen shows, kept together so that another writer (a hook)
// can be weighed against the screen in the same hold of the lock.
struct PaneStatus {
  AgentStatus value = AgentStatus::Idle;
  std::optional<AgentStatus> screen;  // the screen's verdict as last reported, if it has one
  std::int64_t screen_changed = 0;    // when that verdict last changed, in Unix seconds
};
using StatusCell = AsyncRwLock<PaneStatus>;

struct PaneEntry {
  std::string workspace_id;
  std::string kind;  // the agent command; selects the status detector
  std::optional<std::string> cwd;
  pty::PtyHandle pty;
  std::shared_ptr<StatusCell> status = std::make_shared<StatusCell>();
  std::shared_ptr<SharedOutput> output = std::make_shared<SharedOutput>();
  std::uint16_t rows = 0;  // as requested by spawn_pane, then as stored by each resize
  std::uint16_t cols = 0;
  std::optional<PaneRecorder> recorder;  // when the pane's provenance session was written
};

// Pane identifiers hash with a seed drawn once per process, so the map's order is not stable
// between runs and cannot be relied on.
struct SeededHash {
  std::size_t operator()(std::string_view s) const noexcept;
  using is_transparent = void;
};
using PaneMap = std::unordered_map<std::string, PaneEntry, SeededHash, std::equal_to<>>;

struct AppState {
  AppState() = default;
  AppState(core::db::Pool db_pool, std::filesystem::path queue_images_dir)
      : db(std::move(db_pool)), queue_images(std::move(queue_images_dir)) {}

  // The workspace database pool; set once at start-up (absent only in states built for tests
  // that need no database).
  std::optional<core::db::Pool> db;
  std::shared_ptr<AsyncRwLock<PaneMap>> panes = std::make_shared<AsyncRwLock<PaneMap>>();
  // Places in line of pane input that the thread it came on could not hand to its pane's
  // terminal, so that input sent after it waits its turn (see the send_input command).
  std::shared_ptr<Turnstile> input_line = std::make_shared<Turnstile>();
  std::filesystem::path queue_images;  // "queue-images" in the desktop's data directory
  std::shared_ptr<updater::State> updater = std::make_shared<updater::State>();
  // Dictation: the running recording and the loaded speech model.
  std::shared_ptr<voice::VoiceState> voice = voice::make_voice_state();

  core::Result<core::db::Pool> pool() const {
    if (!db) return core::fail("the workspace database is not open");
    return *db;
  }
  // The store's operations over `db` (a cheap copy sharing the pool).
  core::Result<core::workspace::WorkspaceManager> manager() const {
    return core::workspace::WorkspaceManager(ZTRY(pool()));
  }
};

// The application handle that commands, listeners and tasks receive.
struct App {
  shell::Shell& shell;
  Runtime& runtime;
  std::shared_ptr<AppState> state;
};

}  // namespace zindo::desktop
