// The process behind one terminal pane. A pane is a shell on a pseudo-terminal: on the host
// the user's login shell (`SHELL`, else the password database's, else /bin/sh) with -i and
// -l, into which the agent's launch line is typed, either plainly (`spawn`) or confined
// (`spawn_sandboxed`); other launcher kinds (secure containers) build their own `Command` and
// end in `spawn_pty_child`.
// Each pane has a reader thread, which feeds the terminal's output into a channel bounded at
// 128 chunks or 512 KiB (a chunk is what arrived since the receiver last took one, up to
// 64 KiB), and a waiter thread, which reports the exit value once.
// `PtyHandle` is the shared handle: input, resize, kill and a non-blocking exit poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "pty/sandbox.hpp"

namespace zindo::pty {

// Environment settings in order; a later pair of the same name replaces an earlier one.
using Env = std::vector<std::pair<std::string, std::string>>;

// Output of the terminal as it came: 1 to kChunkMax bytes, shared and never changed.
using Chunk = std::shared_ptr<const std::string>;

inline constexpr std::size_t kChunkMax = 65536;
inline constexpr std::size_t kChannelSlots = 128;
// The channel takes no further chunk while it holds this many bytes.
inline constexpr std::size_t kChannelBytes = 512 * 1024;

// --- Shell text -------------------------------------------------------------------------

// Text safe to place as one word in POSIX shell: unchanged when it is made only of ASCII
// letters, digits and - _ . /; otherwise single-quoted, with ' written as '\''.
std::string shell_quote(std::string_view text);

// The line that runs the agent: the OSC 777 "zindo;agent" marker, then the quoted command.
// A non-blank `setup` runs first, echoed dimmed; its failure is reported but does not stop
// the agent.
std::string launch_line(std::string_view cmd, const std::vector<std::string>& args,
                        const std::optional<std::string>& setup);

// PATH for panes: the user's usual program folders first, then the desktop's own PATH.
std::string augmented_path();

// --- Output channel ---------------------------------------------------------------------

struct ChannelState;

// The receiving end of a pane's output channel. Dropping it makes the reader thread stop at
// its next chunk. Chunks already queued when the reader ends are still delivered.
class OutputReceiver {
 public:
  enum class Status { Chunk, Empty, Closed };
  struct Item {
    Status status;
    Chunk chunk;  // set when status is Chunk
  };

  OutputReceiver() = default;
  explicit OutputReceiver(std::shared_ptr<ChannelState> state);
  OutputReceiver(OutputReceiver&&) noexcept = default;
  OutputReceiver& operator=(OutputReceiver&& other) noexcept;
  OutputReceiver(const OutputReceiver&) = delete;
  OutputReceiver& operator=(const OutputReceiver&) = delete;
  ~OutputReceiver();

  // Waits for the next chunk; nullopt once the reader has ended and nothing is left.
  std::optional<Chunk> recv();
  // Takes a waiting chunk without waiting (Empty when none is waiting yet).
  Item try_recv();
  // Waits for a chunk until `deadline` (Empty when it passes first).
  Item recv_until(std::chrono::steady_clock::time_point deadline);
  // Called from the reader thread when the queued bytes reach the mark of `notify_at` (at
  // first: when a chunk arrives in an empty channel) and when the channel ends, so that an
  // event loop can be woken instead of blocking a thread on recv. A woken loop takes chunks
  // until try_recv finds none before it waits again.
  void set_notify(std::function<void()> notify);
  // Sets the mark: the notification comes when `bytes` (at least 1) are queued. True, and no
  // notification to wait for, when that many are queued already or the channel has ended.
  bool notify_at(std::size_t bytes);
  // The bytes queued now; nullopt once the reader has ended.
  std::optional<std::size_t> queued() const;
  // Closes this end now (as dropping it does).
  void close();

 private:
  std::shared_ptr<ChannelState> state_;
};

// --- Process ----------------------------------------------------------------------------

// A program with its arguments, optional working folder and environment settings applied
// on top of the desktop's own environment.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  Env env;
  // Descriptors handed to the program: (descriptor here, its number there, 3 to 99). The
  // caller keeps and closes its own.
  std::vector<std::pair<int, int>> fds;
};

// What `kill` removes besides the process group, for panes that run in a container.
struct ContainerCleanup {
  std::string docker;     // path of the docker program
  std::string container;  // container name
};

struct PtyInner;

// Shared handle on one pane process; copies refer to the same process. Dropping the last
// copy closes the terminal's master side but neither signals the process nor removes a
// container.
class PtyHandle {
 public:
  PtyHandle() = default;
  explicit PtyHandle(std::shared_ptr<PtyInner> inner) : inner_(std::move(inner)) {}

  // The child's process identifier, when known.
  std::optional<uint32_t> pid() const;
  // Writes all bytes to the terminal's input. Waits while the program does not read, but
  // never past a kill, after which it fails.
  core::Result<void> send_input(std::string_view bytes) const;
  // As send_input, but never waits: true when the bytes are written; false when some wait
  // for room behind earlier input, and `flush_input` must then run on a thread that may
  // wait. Input keeps its order either way.
  core::Result<bool> send_input_nowait(std::string_view bytes) const;
  // Writes the input still waiting for room; waits as send_input does.
  core::Result<void> flush_input() const;
  // Error: "pty resize failed: <reason>".
  core::Result<void> resize(uint16_t rows, uint16_t cols) const;
  // Ends the pane: everything started under it, also what left its session or process
  // group, is killed by the pane's supervisor; removes the container of a secure pane; a
  // writer waiting in send_input is released. Never fails; does nothing more once the pane
  // is gone (no process number is ever signalled that could have been reused).
  void kill() const;
  // The exit value (0 for a clean exit with status 0, else 1), reported exactly once;
  // nullopt while running and after it has been taken. Never blocks.
  std::optional<int32_t> poll_exit() const;

  explicit operator bool() const { return inner_ != nullptr; }

 private:
  std::shared_ptr<PtyInner> inner_;
};

struct Spawned {
  PtyHandle handle;
  OutputReceiver output;
};

// Opens a terminal of rows x cols, starts `command` on it as the leader of a new session
// under a supervisor process of its own (which gathers whatever the pane starts, so that a
// kill ends all of it), starts the reader and waiter threads, and types `eval_line` when
// given.
core::Result<Spawned> spawn_pty_child(const Command& command, uint16_t rows, uint16_t cols,
                                      const std::optional<std::string>& eval_line,
                                      std::optional<ContainerCleanup> cleanup);

// The host launchers; both have this one signature so that callers pick one by reference.
using SpawnFn = core::Result<Spawned> (*)(const std::string& cmd,
                                          const std::vector<std::string>& args, uint16_t rows,
                                          uint16_t cols,
                                          const std::optional<std::filesystem::path>& cwd,
                                          const Env& env, const std::optional<std::string>& setup);

// The login shell, unconfined.
core::Result<Spawned> spawn(const std::string& cmd, const std::vector<std::string>& args,
                            uint16_t rows, uint16_t cols,
                            const std::optional<std::filesystem::path>& cwd, const Env& env,
                            const std::optional<std::string>& setup);

// The login shell under the sandbox (see pty/sandbox.hpp). When no sandbox can run on this
// machine the launch is refused rather than started unconfined.
core::Result<Spawned> spawn_sandboxed(const std::string& cmd, const std::vector<std::string>& args,
                                      uint16_t rows, uint16_t cols,
                                      const std::optional<std::filesystem::path>& cwd,
                                      const Env& env, const std::optional<std::string>& setup,
                                      const std::optional<sandbox::GraphAccess>& graph = {});

// As above with the sandbox's programs given.
core::Result<Spawned> spawn_sandboxed(const sandbox::Tools& tools, const std::string& cmd,
                                      const std::vector<std::string>& args, uint16_t rows,
                                      uint16_t cols,
                                      const std::optional<std::filesystem::path>& cwd,
                                      const Env& env, const std::optional<std::string>& setup,
                                      const std::optional<sandbox::GraphAccess>& graph = {});

}  // namespace zindo::pty
