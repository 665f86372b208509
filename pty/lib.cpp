#include "pty/lib.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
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
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "core/log.hpp"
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
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return marker + agent;
  s = s.substr(first, s.find_last_not_of(kBlank) - first + 1);
  std::string st(s);
  return "printf '\\033[2m\xc2\xb7 zindo: %s\\033[0m\\n' " + shell_quote(st) + "; { " + st +
         "; } || printf '\\033[33m\xc2\xb7 zindo: setup exited %s, starting the agent "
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
  std::deque<Chunk> queue;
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
  bool send(Chunk chunk) {
    std::function<void()> notify;
    {
      std::unique_lock lock(s_->m);
      s_->writable.wait(lock,
                        [&] { return !s_->receiver_open || s_->queue.size() < kChannelSlots; });
      if (!s_->receiver_open) return false;
      s_->queue.push_back(std::move(chunk));
      notify = s_->notify;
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
    state_->notify = nullptr;
  }
  state_->writable.notify_all();
  state_.reset();
}

OutputReceiver::Item OutputReceiver::try_recv() {
  if (!state_) return {Status::Closed, nullptr};
  std::lock_guard lock(state_->m);
  if (!state_->queue.empty()) {
    Chunk c = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->writable.notify_one();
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
    std::string buf(kChunkMax, '\0');
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;  // a signal is not the end of the output
      // EIO is how the master side reports that the last slave holder has gone.
      if (n <= 0) break;
      if (!out.send(std::make_shared<const std::string>(buf.data(), static_cast<size_t>(n)))) break;
    }
  }
  ::close(fd);
  {
    std::lock_guard lock(done->m);
    done->done = true;
  }
  done->cv.notify_all();
}

void waiter_thread(pid_t pid, std::shared_ptr<ExitState> exit, std::shared_ptr<ReaderDone> done,
                   std::shared_ptr<std::atomic<bool>> reaped) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped->store(true);
  int32_t value = (r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : 1;
  {
    std::unique_lock lock(done->m);
    done->cv.wait_for(lock, kDrainGrace, [&] { return done->done; });
  }
  std::lock_guard lock(exit->m);
  exit->value = value;
  exit->sender_gone = true;
}

// The processes whose session is `sid`: the pane's shell and everything started under it
// that has not left the session.
std::vector<pid_t> session_members(pid_t sid) {
  std::vector<pid_t> out;
#ifdef __linux__
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line)) continue;
    // Fields after the parenthesised command name: state ppid pgrp session ...
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(line.c_str() + close_paren + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp,
                    &session) != 4)
      continue;
    if (session == sid) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
#else
  (void)sid;
#endif
  return out;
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

struct PtyInner {
  std::optional<ContainerCleanup> cleanup;
  std::optional<uint32_t> pid;
  int master_fd = -1;  // constant for the handle's life; read without a lock by kill
  std::mutex writer;
  std::mutex master;
  std::mutex exit_rx;
  std::shared_ptr<ExitState> exit;  // null once the value has been taken
  std::shared_ptr<std::atomic<bool>> reaped;

  ~PtyInner() {
    if (master_fd >= 0) ::close(master_fd);
  }
};

std::optional<uint32_t> PtyHandle::pid() const {
  return inner_ ? inner_->pid : std::nullopt;
}

core::Result<void> PtyHandle::send_input(std::string_view bytes) const {
  if (!inner_) return core::fail("pane process is gone");
  std::lock_guard lock(inner_->writer);
  while (!bytes.empty()) {
    ssize_t n = ::write(inner_->master_fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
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
  if (inner_->pid && *inner_->pid != 0) {
    auto pid = static_cast<pid_t>(*inner_->pid);
    // The interactive shell runs the agent as a job in its own process group and makes it
    // the terminal's foreground group, so the shell's group alone would miss it.
    pid_t fg = ::tcgetpgrp(inner_->master_fd);
    if (fg > 0 && fg != ::getpgrp()) ::kill(-fg, SIGKILL);
    // Background jobs and anything else still in the pane's session.
    for (pid_t member : session_members(pid))
      if (member != ::getpid()) ::kill(member, SIGKILL);
    // Once the shell is reaped its number may be reused, so its group is signalled only
    // while it has not been (members of a live group keep the number taken).
    if (!inner_->reaped->load()) ::kill(-pid, SIGKILL);
  }
  if (inner_->cleanup) {
    pid_t child = ::fork();
    if (child == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      const char* argv[] = {inner_->cleanup->docker.c_str(), "rm", "-f",
                            inner_->cleanup->container.c_str(), nullptr};
      ::execv(argv[0], const_cast<char* const*>(argv));
      _exit(127);
    }
    // Not waited for here; a detached reaper keeps it from lingering as a zombie.
    if (child > 0) {
      try {
        std::thread([child] {
          int st;
          while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
          }
        }).detach();
      } catch (const std::system_error&) {
      }
    }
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

core::Result<Spawned> spawn_pty_child(const Command& command, uint16_t rows, uint16_t cols,
                                      const std::optional<std::string>& eval_line,
                                      std::optional<ContainerCleanup> cleanup) {
  // 1. The terminal pair.
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  int master_raw = -1, slave_raw = -1;
  if (::openpty(&master_raw, &slave_raw, nullptr, nullptr, &ws) != 0)
    return os_error("could not open a pseudo-terminal", errno);
  Fd master(master_raw), slave(slave_raw);
  ::fcntl(master.fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave.fd, F_SETFD, FD_CLOEXEC);

  // Everything the child needs is prepared before the fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> env = build_environment(command.env);
  std::string program = resolve_program(command.program, env_value(env, "PATH"));
  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  for (const auto& a : command.args) argv_s.push_back(a);
  auto argv = c_strings(argv_s);
  auto envp = c_strings(env);
  std::string cwd = command.cwd ? command.cwd->string() : std::string();

  // The child reports a failed chdir or exec through this pipe; a clean exec closes it.
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return os_error("could not start the pane", errno);
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  // 2. The child leads a new session with the terminal as its controlling terminal.
  pid_t pid = ::fork();
  if (pid < 0) return os_error("could not start the pane", errno);
  if (pid == 0) {
    struct {
      int stage;
      int err;
    } report{0, 0};
    ::setsid();
    ::ioctl(slave.fd, TIOCSCTTY, 0);
    ::dup2(slave.fd, 0);
    ::dup2(slave.fd, 1);
    ::dup2(slave.fd, 2);
    // Descriptors of the desktop never leak into the pane.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // Signal dispositions and the mask of the desktop's threads are not the agent's.
    sigset_t all;
    ::sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      report = {1, errno};
    } else {
      ::execve(argv[0], argv.data(), envp.data());
      report = {2, errno};
    }
    [[maybe_unused]] ssize_t w = ::write(err_write.fd, &report, sizeof report);
    _exit(127);
  }
  err_write.reset();
  struct {
    int stage;
    int err;
  } report{0, 0};
  ssize_t got;
  do {
    got = ::read(err_read.fd, &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof report)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (report.stage == 1) return os_error(fmt::format("could not enter {}", cwd), report.err);
    return os_error(fmt::format("could not start {}", program), report.err);
  }

  // 3. A reader of its own for the reader thread; the master stays with the handle.
  int reader_fd = ::fcntl(master.fd, F_DUPFD_CLOEXEC, 0);
  if (reader_fd < 0) {
    ::kill(-pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
    return os_error("could not clone the terminal reader", errno);
  }
  Fd reader(reader_fd);
  // 4. Only the child holds the slave side, so its end shows as end of output.
  slave.reset();

  // 5. Channels.
  auto channel = std::make_shared<ChannelState>();
  auto exit_state = std::make_shared<ExitState>();
  auto done = std::make_shared<ReaderDone>();
  auto reaped = std::make_shared<std::atomic<bool>>(false);

  auto inner = std::make_shared<PtyInner>();
  inner->cleanup = std::move(cleanup);
  inner->pid = static_cast<uint32_t>(pid);
  inner->master_fd = master.release();
  inner->exit = exit_state;
  inner->reaped = reaped;
  PtyHandle handle(inner);
  OutputReceiver receiver(channel);

  // 6. Reader and waiter threads, detached.
  auto abandon = [&] {
    handle.kill();
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return core::fail("failed to spawn thread");
  };
  try {
    std::thread(reader_thread, reader.fd, OutputSender(channel), done).detach();
    reader.release();
  } catch (const std::system_error&) {
    return abandon();
  }
  try {
    std::thread(waiter_thread, pid, exit_state, done, reaped).detach();
  } catch (const std::system_error&) {
    return abandon();
  }

  // 8. The typed line.
  if (eval_line) {
    if (auto sent = handle.send_input(*eval_line); !sent) {
      // Nobody would watch the process any more: end it rather than leave it running.
      handle.kill();
      return std::unexpected(std::move(sent).error());
    }
  }
  core::log::debug(kLog, "pane process started",
                   {{"pid", std::to_string(pid)}, {"program", program}});
  return Spawned{std::move(handle), std::move(receiver)};
}

namespace {

core::Result<Spawned> spawn_impl(const std::string& cmd, const std::vector<std::string>& args,
                                 uint16_t rows, uint16_t cols,
                                 const std::optional<std::filesystem::path>& cwd, const Env& env,
                                 bool sandboxed, const std::optional<std::string>& setup) {
  const char* shell_env = std::getenv("SHELL");
  std::string shell = shell_env ? shell_env : "/bin/zsh";

  Command c;
  if (sandboxed) {
    auto confined = ZTRY(sandbox::confined_command(env_or_empty("HOME"), cwd, shell));
    c.program = confined.front();
    c.args.assign(confined.begin() + 1, confined.end());
  } else {
    c.program = shell;
  }
  c.args.push_back("-i");
  c.args.push_back("-l");
  c.cwd = cwd;
  c.env.emplace_back("PATH", augmented_path());
  if (!std::getenv("TERM")) c.env.emplace_back("TERM", "xterm-256color");
  for (const auto& pair : env) c.env.push_back(pair);
  std::string launch =
      "unset ZINDO_LAUNCH KESTOMAR_LAUNCH; clear; " + launch_line(cmd, args, setup);
  c.env.emplace_back("ZINDO_LAUNCH", launch);
  c.env.emplace_back("KESTOMAR_LAUNCH", launch);
  return spawn_pty_child(c, rows, cols, std::string("eval \"$ZINDO_LAUNCH\"\n"), std::nullopt);
}

}  // namespace

core::Result<Spawned> spawn(const std::string& cmd, const std::vector<std::string>& args,
                            uint16_t rows, uint16_t cols,
                            const std::optional<std::filesystem::path>& cwd, const Env& env,
                            const std::optional<std::string>& setup) {
  return spawn_impl(cmd, args, rows, cols, cwd, env, false, setup);
}

core::Result<Spawned> spawn_sandboxed(const std::string& cmd, const std::vector<std::string>& args,
                                      uint16_t rows, uint16_t cols,
                                      const std::optional<std::filesystem::path>& cwd,
                                      const Env& env, const std::optional<std::string>& setup) {
  return spawn_impl(cmd, args, rows, cols, cwd, env, true, setup);
}

}  // namespace zindo::pty
