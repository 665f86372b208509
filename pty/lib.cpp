#include "pty/lib.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "pty/sandbox.hpp"

extern char** environ;

namespace zindo::pty {

namespace {

constexpr const char* kLog = "zindo_pty";

// How long the exit value waits, after the child is gone, for the reader to queue the
// output still in the terminal, so that a consumer who sees the exit has all of it.
constexpr auto kDrainGrace = std::chrono::seconds(1);

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::unexpected<core::Error> os_error(std::string_view what, int err) {
  return core::fail(fmt::format("{}: {}", what, std::strerror(err)));
}

}  // namespace

// --- Shell text -------------------------------------------------------------------------

std::string shell_quote(std::string_view text) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '/';
  };
  bool all_plain = !text.empty();
  for (char c : text) all_plain = all_plain && plain(c);
  if (all_plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string launch_line(std::string_view cmd, const std::vector<std::string>& args,
                        const std::optional<std::string>& setup) {
  std::string agent = shell_quote(cmd);
  for (const auto& a : args) agent += " " + shell_quote(a);
  const std::string marker = "printf '\\033]777;zindo;agent\\007'; ";

  std::string_view s = setup ? std::string_view(*setup) : std::string_view();
  s = core::trim_ascii(s);
  if (s.empty()) return marker + agent;
  std::string st(s);
  // The group closes on a line of its own, so that a setup ending in "&" or in a comment
  // still parses.
  return "printf '\\033[2m\xc2\xb7 zindo: %s\\033[0m\\n' " + shell_quote(st) + "; { " + st +
         "\n} || printf '\\033[33m\xc2\xb7 zindo: setup exited %s, starting the agent "
         "anyway\\033[0m\\n' \"$?\"; " +
         marker + agent;
}

std::string augmented_path() {
  std::string h = env_or_empty("HOME");
  std::string p =
      h + "/.local/bin:" + h + "/.cargo/bin:" + h +
      "/.bun/bin:/opt/homebrew/bin:/usr/local/bin:/opt/homebrew/sbin:/usr/local/sbin:" + h +
      "/.docker/bin:/Applications/Docker.app/Contents/Resources/bin";
  std::string current = env_or_empty("PATH");
  if (!current.empty()) p += ":" + current;
  return p;
}

// --- Output channel ---------------------------------------------------------------------

struct ChannelState {
  std::mutex m;
  std::condition_variable readable;  // a chunk arrived or the sender ended
  std::condition_variable writable;  // a slot freed or the receiver ended
  // Output not yet taken. A read that arrives while the last piece waits joins it, so a
  // receiver that lags takes few large chunks rather than many small ones.
  std::deque<std::string> queue;
  std::size_t queued_bytes = 0;
  std::size_t wake_bytes = 1;  // notify once the queued bytes reach this
  bool sender_open = true;
  bool receiver_open = true;
  std::function<void()> notify;
};

namespace {

// The reader thread's end of the channel.
class OutputSender {
 public:
  explicit OutputSender(std::shared_ptr<ChannelState> s) : s_(std::move(s)) {}
  OutputSender(OutputSender&&) = default;
  ~OutputSender() {
    if (!s_) return;
    std::function<void()> notify;
    {
      std::lock_guard lock(s_->m);
      s_->sender_open = false;
      notify = s_->notify;
    }
    s_->readable.notify_all();
    if (notify) notify();
  }

  // Blocks while the channel is full; false once the receiver is gone.
  bool send(std::string_view bytes) {
    std::function<void()> notify;
    {
      std::unique_lock lock(s_->m);
      s_->writable.wait(lock, [&] {
        return !s_->receiver_open ||
               (s_->queue.size() < kChannelSlots && s_->queued_bytes < kChannelBytes);
      });
      if (!s_->receiver_open) return false;
      // The receiver is told once, when the queue reaches what it waits for: it takes what
      // is queued then, newer chunks included.
      if (s_->queued_bytes < s_->wake_bytes && s_->queued_bytes + bytes.size() >= s_->wake_bytes)
        notify = s_->notify;
      s_->queued_bytes += bytes.size();
      if (s_->queue.empty() || s_->queue.back().size() + bytes.size() > kChunkMax) {
        // Room for the reads that may join it, so that it never grows by copies.
        s_->queue.emplace_back().reserve(kChunkMax);
      }
      s_->queue.back().append(bytes);
    }
    s_->readable.notify_one();
    if (notify) notify();
    return true;
  }

 private:
  std::shared_ptr<ChannelState> s_;
};

}  // namespace

OutputReceiver::OutputReceiver(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}

OutputReceiver& OutputReceiver::operator=(OutputReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

OutputReceiver::~OutputReceiver() {
  close();
}

void OutputReceiver::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->m);
    state_->receiver_open = false;
    state_->queue.clear();
    state_->queued_bytes = 0;
    state_->notify = nullptr;
  }
  state_->writable.notify_all();
  state_.reset();
}

OutputReceiver::Item OutputReceiver::try_recv() {
  if (!state_) return {Status::Closed, nullptr};
  std::lock_guard lock(state_->m);
  if (!state_->queue.empty()) {
    Chunk c = std::make_shared<const std::string>(std::move(state_->queue.front()));
    // A full channel wakes its reader only once it has drained to half, so that a flood
    // costs a reader's wake per half channel rather than per chunk.
    auto low = [&] {
      return state_->queue.size() <= kChannelSlots / 2 && state_->queued_bytes <= kChannelBytes / 2;
    };
    const bool was_low = low();
    state_->queue.pop_front();
    state_->queued_bytes -= c->size();
    if (!was_low && low()) state_->writable.notify_one();
    return {Status::Chunk, std::move(c)};
  }
  return {state_->sender_open ? Status::Empty : Status::Closed, nullptr};
}

OutputReceiver::Item OutputReceiver::recv_until(std::chrono::steady_clock::time_point deadline) {
  if (!state_) return {Status::Closed, nullptr};
  {
    std::unique_lock lock(state_->m);
    state_->readable.wait_until(lock, deadline,
                                [&] { return !state_->queue.empty() || !state_->sender_open; });
  }
  return try_recv();
}

std::optional<Chunk> OutputReceiver::recv() {
  if (!state_) return std::nullopt;
  {
    std::unique_lock lock(state_->m);
    state_->readable.wait(lock, [&] { return !state_->queue.empty() || !state_->sender_open; });
  }
  auto item = try_recv();
  if (item.status == Status::Chunk) return std::move(item.chunk);
  return std::nullopt;
}

bool OutputReceiver::notify_at(std::size_t bytes) {
  if (!state_) return true;
  std::lock_guard lock(state_->m);
  state_->wake_bytes = std::max<std::size_t>(bytes, 1);
  return state_->queued_bytes >= state_->wake_bytes || !state_->sender_open;
}

std::optional<std::size_t> OutputReceiver::queued() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->m);
  if (!state_->sender_open) return std::nullopt;
  return state_->queued_bytes;
}

void OutputReceiver::set_notify(std::function<void()> notify) {
  if (!state_) return;
  std::lock_guard lock(state_->m);
  state_->notify = std::move(notify);
}

// --- Process ----------------------------------------------------------------------------

namespace {

// One-shot exit value from the waiter thread to `poll_exit`.
struct ExitState {
  std::mutex m;
  std::optional<int32_t> value;
  bool sender_gone = false;
};

// Set by the reader thread when it has queued everything the terminal gave.
struct ReaderDone {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

void reader_thread(int fd, OutputSender sender, std::shared_ptr<ReaderDone> done) {
  {
    // The channel shows its end before the exit value can be seen.
    OutputSender out = std::move(sender);
    // Blocking reads: the terminal gives what it holds, at most a few KiB, as soon as it
    // holds anything.
    std::string buf(kChunkMax, '\0');
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;  // a signal is not the end of the output
      if (n < 0 && errno == EAGAIN) {
        // A writer has made the terminal non-blocking for its write: wait for output.
        struct pollfd p {
          fd, POLLIN, 0
        };
        ::poll(&p, 1, -1);
        continue;
      }
      // EIO is how the master side reports that the last slave holder has gone.
      if (n <= 0) break;
      if (!out.send(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
    }
  }
  ::close(fd);
  {
    std::lock_guard lock(done->m);
    done->done = true;
  }
  done->cv.notify_all();
}

void waiter_thread(pid_t supervisor, int status_fd, std::shared_ptr<ExitState> exit,
                   std::shared_ptr<ReaderDone> done) {
  // The supervisor sends one byte when the pane's shell has ended: 0 for a clean exit with
  // status 0, 1 otherwise. Its end without a byte means it died first: 1 as well.
  unsigned char byte = 1;
  ssize_t n;
  do {
    n = ::read(status_fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  int32_t value = (n == 1 && byte == 0) ? 0 : 1;
  {
    std::unique_lock lock(done->m);
    done->cv.wait_for(lock, kDrainGrace, [&] { return done->done; });
  }
  {
    std::lock_guard lock(exit->m);
    exit->value = value;
    exit->sender_gone = true;
  }
  // The supervisor itself stays while anything else of the pane runs; it is reaped here, so
  // its number is never signalled by this process.
  int st;
  while (::waitpid(supervisor, &st, 0) < 0 && errno == EINTR) {
  }
  ::close(status_fd);
}

// The program as execve wants it: a name without a slash is looked up in `path`.
std::string resolve_program(const std::string& program, const std::string& path) {
  if (program.find('/') != std::string::npos || program.empty()) return program;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return program;
}

// The desktop's environment with the command's settings applied in order.
std::vector<std::string> build_environment(const Env& settings) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : settings) {
    std::string prefix = name + "=";
    bool replaced = false;
    for (auto& entry : env) {
      if (entry.compare(0, prefix.size(), prefix) == 0) {
        entry = prefix + value;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(prefix + value);
  }
  return env;
}

std::string env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env)
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return {};
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace

// --- The pane supervisor ------------------------------------------------------------------
//
// Every pane process runs under a supervisor of its own (zindo-pane-supervisor, beside the
// program): it starts the pane's command, reaps and, on request, kills everything below it.
// The desktop talks to it over a socket (one byte: kill everything) and learns the shell's
// end over a pipe. It is exec'd straight after the fork, so that the pane does not keep a
// copy-on-write image of the desktop alive.

namespace {

constexpr char kKillRequest = 'k';
constexpr const char* kSupervisorName = "zindo-pane-supervisor";

// Where the supervisor's descriptors sit when it starts (its own header comment has the
// layout): the terminal, the start report, the status pipe, the kill socket, then those
// handed to the command.
constexpr int kSupervisorFirstFd = 3;

// The supervisor program, beside this one (installed, and in the build tree by a link).
const std::string& supervisor_program() {
  static const std::string path = [] {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::string(kSupervisorName);
    return (self.parent_path() / kSupervisorName).string();
  }();
  return path;
}

}  // namespace

struct PtyInner {
  std::optional<ContainerCleanup> cleanup;
  std::optional<uint32_t> pid;
  int master_fd = -1;     // constant for the handle's life; read without a lock by kill
  int master_flags = -1;  // its status flags, as the reader needs them (blocking)
  int control_fd = -1;    // the supervisor's kill socket
  int wake_fd = -1;       // readable once the pane is killed: releases a waiting writer
  std::atomic<bool> killed{false};
  std::mutex writer;         // held by the one thread that waits to write queued input
  std::mutex input;          // guards the queue below and every write to the terminal
  std::string queued_input;  // input not yet written, in order, from queued_from on
  std::size_t queued_from = 0;
  std::mutex master;
  std::mutex exit_rx;
  std::shared_ptr<ExitState> exit;  // null once the value has been taken

  ~PtyInner() {
    for (int fd : {master_fd, control_fd, wake_fd})
      if (fd >= 0) ::close(fd);
  }
};

std::optional<uint32_t> PtyHandle::pid() const {
  return inner_ ? inner_->pid : std::nullopt;
}

namespace {

// The terminal is blocking, for its reader; a writer makes it non-blocking for the time of its
// writes, so that a program that stopped reading never holds a writer past a kill.
class NonBlocking {
 public:
  // `flags`: the terminal's status flags, which only writers change and always restore.
  NonBlocking(int fd, int flags) : fd_(fd), flags_(flags) {
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~NonBlocking() {
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_);
  }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;

 private:
  int fd_;
  int flags_;
};

// Writes the head of `inner`'s queue until the terminal has no room. Error text on a
// failed write; the queue is then dropped. Called with the input lock held.
std::optional<std::string> write_queued(PtyInner& inner) {
  std::string& q = inner.queued_input;
  NonBlocking for_writes(inner.master_fd, inner.master_flags);
  while (inner.queued_from < q.size()) {
    ssize_t n =
        ::write(inner.master_fd, q.data() + inner.queued_from, q.size() - inner.queued_from);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) {
      q.clear();
      inner.queued_from = 0;
      return std::strerror(errno);
    }
    inner.queued_from += static_cast<std::size_t>(n);
  }
  if (inner.queued_from == q.size()) {
    q.clear();
    inner.queued_from = 0;
  } else if (inner.queued_from > q.size() / 2) {
    q.erase(0, inner.queued_from);
    inner.queued_from = 0;
  }
  return std::nullopt;
}

}  // namespace

core::Result<bool> PtyHandle::send_input_nowait(std::string_view bytes) const {
  if (!inner_) return core::fail("pane process is gone");
  PtyInner& in = *inner_;
  std::lock_guard lock(in.input);
  if (in.killed.load()) return core::fail("the pane was closed");
  // Written non-blocking: never waits for the program.
  const bool first = in.queued_input.empty();
  in.queued_input.append(bytes);
  if (!first) return false;  // behind earlier input, which is still waiting for room
  if (auto failed = write_queued(in)) return core::fail(*failed);
  return in.queued_input.empty();
}

core::Result<void> PtyHandle::flush_input() const {
  if (!inner_) return core::fail("pane process is gone");
  PtyInner& in = *inner_;
  std::lock_guard waiting(in.writer);
  for (;;) {
    {
      std::lock_guard lock(in.input);
      if (in.killed.load()) {
        in.queued_input.clear();
        in.queued_from = 0;
        return core::fail("the pane was closed");
      }
      if (auto failed = write_queued(in)) return core::fail(*failed);
      if (in.queued_input.empty()) return {};
    }
    // The program stopped reading and the terminal's buffer is full: wait for room, or for
    // a kill, which must never stay stuck behind this write.
    struct pollfd p[2] = {{in.master_fd, POLLOUT, 0}, {in.wake_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return core::fail(std::strerror(errno));
  }
}

core::Result<void> PtyHandle::send_input(std::string_view bytes) const {
  if (ZTRY(send_input_nowait(bytes))) return {};
  return flush_input();
}

core::Result<void> PtyHandle::resize(uint16_t rows, uint16_t cols) const {
  if (!inner_) return core::fail("pty resize failed: pane process is gone");
  std::lock_guard lock(inner_->master);
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(inner_->master_fd, TIOCSWINSZ, &ws) != 0)
    return core::fail(fmt::format("pty resize failed: {}", std::strerror(errno)));
  return {};
}

void PtyHandle::kill() const {
  if (!inner_) return;
  inner_->killed.store(true);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(inner_->wake_fd, &one, sizeof one);
  // The supervisor ends everything of the pane; once it is gone the request fails, and
  // nothing is left to end. No process number is signalled from here.
  ::send(inner_->control_fd, &kKillRequest, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (inner_->cleanup) {
    core::process::Options options;
    options.out = core::process::Stream::Null;
    options.err = core::process::Stream::Null;
    auto started = core::process::spawn(
        {inner_->cleanup->docker, "rm", "-f", inner_->cleanup->container}, options);
    // Not waited for here; a detached reaper keeps it from lingering as a zombie.
    if (started) core::process::reap_in_background(*started);
  }
}

std::optional<int32_t> PtyHandle::poll_exit() const {
  if (!inner_) return std::nullopt;
  std::lock_guard lock(inner_->exit_rx);
  // Our own reference keeps the state (and its mutex) alive until the lock below is released,
  // also when the handle's reference is dropped here.
  std::shared_ptr<ExitState> exit = inner_->exit;
  if (!exit) return std::nullopt;
  std::optional<int32_t> value;
  {
    std::lock_guard state_lock(exit->m);
    if (exit->value) {
      value = *exit->value;
    } else if (exit->sender_gone) {
      value = 1;
    }
  }
  if (value) inner_->exit.reset();  // reported once
  return value;
}

namespace {

struct StartReport {
  int stage;  // 1: chdir, 2: exec, 3: the supervisor could not fork, 4: no supervisor
  int err;
};

}  // namespace

core::Result<Spawned> spawn_pty_child(const Command& command, uint16_t rows, uint16_t cols,
                                      const std::optional<std::string>& eval_line,
                                      std::optional<ContainerCleanup> cleanup) {
  if (command.fds.size() > 8) return core::fail("could not start the pane: too many descriptors");
  // 1. The terminal pair. The master stays blocking for the reader; writes make it
  // non-blocking while they write (see NonBlocking).
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  int master_raw = -1, slave_raw = -1;
  if (::openpty(&master_raw, &slave_raw, nullptr, nullptr, &ws) != 0)
    return os_error("could not open a pseudo-terminal", errno);
  Fd master(master_raw), slave(slave_raw);
  ::fcntl(master.fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave.fd, F_SETFD, FD_CLOEXEC);

  // Everything the children need is prepared before the fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> env = build_environment(command.env);
  std::string program = resolve_program(command.program, env_value(env, "PATH"));
  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  for (const auto& a : command.args) argv_s.push_back(a);
  auto envp = c_strings(env);
  std::string cwd = command.cwd ? command.cwd->string() : std::string();

  // The shell reports a failed chdir or exec through this pipe; a clean exec closes it.
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return os_error("could not start the pane", errno);
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  // The supervisor's reports: the shell's process number, then its exit byte.
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return os_error("could not start the pane", errno);
  Fd status_read(status_pipe[0]), status_write(status_pipe[1]);
  int control[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0)
    return os_error("could not start the pane", errno);
  Fd control_here(control[0]), control_there(control[1]);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.fd < 0) return os_error("could not start the pane", errno);

  // The supervisor's command line: its working folder for the command, the target numbers of
  // the handed descriptors, then the command itself.
  const std::string& supervisor_path = supervisor_program();
  std::vector<std::string> sup_s{supervisor_path, cwd, std::to_string(command.fds.size())};
  for (const auto& fd : command.fds) sup_s.push_back(std::to_string(fd.second));
  sup_s.insert(sup_s.end(), argv_s.begin(), argv_s.end());
  auto sup_argv = c_strings(sup_s);

  int sources[4 + 8] = {slave.fd, err_write.fd, status_write.fd, control_there.fd};
  int source_n = 4;
  for (const auto& fd : command.fds) sources[source_n++] = fd.first;

  pid_t supervisor = ::fork();
  if (supervisor < 0) return os_error("could not start the pane", errno);
  if (supervisor == 0) {
    // Between fork and exec of a multi-threaded program: async-signal-safe calls only. The
    // descriptors are moved out of the way first, so that no target number overwrites a
    // source still to be moved, then put where the supervisor expects them.
    int moved[4 + 8];
    for (int i = 0; i < source_n; ++i) moved[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 100);
    for (int i = 0; i < source_n; ++i) ::dup2(moved[i], kSupervisorFirstFd + i);
    ::close_range(static_cast<unsigned>(kSupervisorFirstFd + source_n), ~0U, 0);
    ::execve(sup_argv[0], sup_argv.data(), envp.data());
    StartReport report{4, errno};
    [[maybe_unused]] ssize_t w = ::write(kSupervisorFirstFd + 1, &report, sizeof report);
    _exit(127);
  }
  err_write.reset();
  status_write.reset();
  control_there.reset();
  // Only the shell holds the slave side, so its end shows as end of output.
  slave.reset();

  auto reap_supervisor = [&] {
    int st;
    while (::waitpid(supervisor, &st, 0) < 0 && errno == EINTR) {
    }
  };
  StartReport report{0, 0};
  ssize_t got;
  do {
    got = ::read(err_read.fd, &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof report)) {
    ::send(control_here.fd, &kKillRequest, 1, MSG_NOSIGNAL);
    reap_supervisor();
    if (report.stage == 1) return os_error(fmt::format("could not enter {}", cwd), report.err);
    if (report.stage == 4)
      return os_error(fmt::format("could not start the pane's supervisor {}", supervisor_path),
                      report.err);
    return os_error(fmt::format("could not start {}", program), report.err);
  }
  int32_t shell_pid = 0;
  do {
    got = ::read(status_read.fd, &shell_pid, sizeof shell_pid);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof shell_pid)) {
    ::send(control_here.fd, &kKillRequest, 1, MSG_NOSIGNAL);
    reap_supervisor();
    return core::fail("could not start the pane: its supervisor ended");
  }

  auto channel = std::make_shared<ChannelState>();
  auto exit_state = std::make_shared<ExitState>();
  auto done = std::make_shared<ReaderDone>();

  auto inner = std::make_shared<PtyInner>();
  inner->cleanup = std::move(cleanup);
  inner->pid = static_cast<uint32_t>(shell_pid);
  inner->master_flags = ::fcntl(master.fd, F_GETFL);
  inner->master_fd = master.release();
  inner->control_fd = control_here.release();
  inner->wake_fd = wake.release();
  inner->exit = exit_state;
  PtyHandle handle(inner);
  OutputReceiver receiver(channel);

  // A reader of its own for the reader thread; the master stays with the handle.
  int reader_fd = ::fcntl(inner->master_fd, F_DUPFD_CLOEXEC, 0);
  if (reader_fd < 0) {
    int err = errno;
    handle.kill();
    reap_supervisor();
    return os_error("could not clone the terminal reader", err);
  }
  Fd reader(reader_fd);

  // Reader and waiter threads, detached.
  auto abandon = [&] {
    handle.kill();
    reap_supervisor();
    return core::fail("failed to spawn thread");
  };
  try {
    std::thread(reader_thread, reader.fd, OutputSender(channel), done).detach();
    reader.release();
  } catch (const std::system_error&) {
    return abandon();
  }
  try {
    std::thread(waiter_thread, supervisor, status_read.fd, exit_state, done).detach();
    status_read.release();
  } catch (const std::system_error&) {
    return abandon();
  }

  // The typed line.
  if (eval_line) {
    if (auto sent = handle.send_input(*eval_line); !sent) {
      // Nobody would watch the process any more: end it rather than leave it running.
      handle.kill();
      return std::unexpected(std::move(sent).error());
    }
  }
  core::log::debug(kLog, "pane process started",
                   {{"pid", std::to_string(shell_pid)}, {"program", program}});
  return Spawned{std::move(handle), std::move(receiver)};
}

namespace {

// Owns the descriptors of one launch step.
struct Pipe {
  Fd read, write;
  static core::Result<Pipe> make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return os_error("could not start the sandbox", errno);
    Pipe p;
    p.read.fd = fds[0];
    p.write.fd = fds[1];
    return p;
  }
};

// Starts the confined command `c` (bubblewrap in a network namespace of its own): bwrap
// reads the resolver file, reports the sandboxed process and waits until the user-mode
// network `network` is connected; then the launch line is typed.
core::Result<Spawned> spawn_with_network(Command c, const sandbox::Confined& network, uint16_t rows,
                                         uint16_t cols, const std::string& eval) {
  auto resolv = ZTRY(Pipe::make());
  auto info = ZTRY(Pipe::make());
  // A socket rather than a pipe, so that a bubblewrap that ended early costs no SIGPIPE.
  int block_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, block_pair) != 0)
    return os_error("could not start the sandbox", errno);
  Pipe block;
  block.read.fd = block_pair[0];
  block.write.fd = block_pair[1];
  auto exit = ZTRY(Pipe::make());
  std::string_view conf = sandbox::kResolvConf;
  if (::write(resolv.write.fd, conf.data(), conf.size()) != static_cast<ssize_t>(conf.size()))
    return os_error("could not start the sandbox", errno);
  resolv.write.reset();
  c.fds = {{resolv.read.fd, sandbox::kResolvFd},
           {info.write.fd, sandbox::kInfoFd},
           {block.read.fd, sandbox::kBlockFd},
           {exit.write.fd, sandbox::kBlockFd + 1}};
  auto spawned = ZTRY(spawn_pty_child(c, rows, cols, std::nullopt, std::nullopt));
  resolv.read.reset();
  info.write.reset();
  block.read.reset();
  exit.write.reset();
  auto connected = sandbox::start_network(network, info.read.fd, exit.read.fd, block.write.fd);
  if (!connected) {
    spawned.handle.kill();
    // What bubblewrap said on the terminal tells why.
    std::string said;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      auto item = spawned.output.recv_until(deadline);
      if (item.status != OutputReceiver::Status::Chunk) break;
      said += *item.chunk;
    }
    std::string why = core::utf8_lossy(said);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    core::log::warn(kLog, "sandboxed pane not started",
                    {{"error", connected.error().message}, {"output", why}});
    if (!why.empty()) return core::fail(fmt::format("{}: {}", connected.error().message, why));
    return std::unexpected(std::move(connected).error());
  }
  if (auto sent = spawned.handle.send_input(eval); !sent) {
    spawned.handle.kill();
    return std::unexpected(std::move(sent).error());
  }
  return spawned;
}

core::Result<Spawned> spawn_impl(const std::string& cmd, const std::vector<std::string>& args,
                                 uint16_t rows, uint16_t cols,
                                 const std::optional<std::filesystem::path>& cwd, const Env& env,
                                 const sandbox::Tools* tools,
                                 const std::optional<std::string>& setup,
                                 const std::optional<sandbox::GraphAccess>& graph) {
  const std::string shell = core::paths::login_shell();

  // The command for the current state of the host: the sandbox's mounts name the host's
  // sockets as they are listed now.
  auto build = [&]() -> core::Result<std::pair<Command, std::optional<sandbox::Confined>>> {
    Command c;
    std::optional<sandbox::Confined> network;
    if (tools) {
      auto confined =
          ZTRY(sandbox::confined_command(env_or_empty("HOME"), cwd, cmd, shell, *tools, graph));
      c.program = confined.argv.front();
      c.args.assign(confined.argv.begin() + 1, confined.argv.end());
      if (confined.network) network = std::move(confined);
    } else {
      c.program = shell;
    }
    c.args.push_back("-i");
    c.args.push_back("-l");
    c.cwd = cwd;
    c.env.emplace_back("PATH", augmented_path());
    if (!std::getenv("TERM")) c.env.emplace_back("TERM", "xterm-256color");
    for (const auto& pair : env) c.env.push_back(pair);
    // A login shell's profile sets PATH afresh (Debian's /etc/profile does), so the widened
    // PATH is set again once the profile has run, with what the profile added after it.
    std::string launch =
        "unset ZINDO_LAUNCH KESTOMAR_LAUNCH; export PATH=" + shell_quote(augmented_path()) +
        "\"${PATH:+:$PATH}\"; clear; " + launch_line(cmd, args, setup);
    c.env.emplace_back("ZINDO_LAUNCH", launch);
    c.env.emplace_back("KESTOMAR_LAUNCH", launch);
    return std::pair{std::move(c), std::move(network)};
  };
  const std::string eval = "eval \"$ZINDO_LAUNCH\"\n";
  auto [c, network] = ZTRY(build());
  if (!network) return spawn_pty_child(c, rows, cols, eval, std::nullopt);

  // bubblewrap sets up the namespace's loopback over netlink, which fails now and then
  // when the machine is busy creating namespaces, and a socket it was to cover may have gone
  // between the listing and its mounts; nothing of the pane has run then, so such a start is
  // tried again, with the mounts of the host as it is then.
  core::Result<Spawned> r = core::fail("the sandbox did not start");
  for (int attempt = 0; attempt < 3; ++attempt) {
    r = spawn_with_network(c, *network, rows, cols, eval);
    if (r || attempt == 2) break;
    auto again = build();
    if (!again) return std::unexpected(std::move(again).error());
    bool changed = again->first.args != c.args;
    if (!changed && !r.error().message.starts_with(sandbox::kNoSandboxedProcess)) break;
    c = std::move(again->first);
    if (again->second) network = std::move(again->second);
  }
  return r;
}

}  // namespace

core::Result<Spawned> spawn(const std::string& cmd, const std::vector<std::string>& args,
                            uint16_t rows, uint16_t cols,
                            const std::optional<std::filesystem::path>& cwd, const Env& env,
                            const std::optional<std::string>& setup) {
  return spawn_impl(cmd, args, rows, cols, cwd, env, nullptr, setup, std::nullopt);
}

core::Result<Spawned> spawn_sandboxed(const std::string& cmd, const std::vector<std::string>& args,
                                      uint16_t rows, uint16_t cols,
                                      const std::optional<std::filesystem::path>& cwd,
                                      const Env& env, const std::optional<std::string>& setup,
                                      const std::optional<sandbox::GraphAccess>& graph) {
  static const sandbox::Tools tools;
  return spawn_impl(cmd, args, rows, cols, cwd, env, &tools, setup, graph);
}

core::Result<Spawned> spawn_sandboxed(const sandbox::Tools& tools, const std::string& cmd,
                                      const std::vector<std::string>& args, uint16_t rows,
                                      uint16_t cols,
                                      const std::optional<std::filesystem::path>& cwd,
                                      const Env& env, const std::optional<std::string>& setup,
                                      const std::optional<sandbox::GraphAccess>& graph) {
  return spawn_impl(cmd, args, rows, cols, cwd, env, &tools, setup, graph);
}

}  // namespace zindo::pty
