#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace zindo::core::process {

namespace {

Error os_error(int err) {
  return Error(fmt::format("{} (os error {})", std::system_category().message(err), err));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A pipe whose ends are close-on-exec and above the standard descriptors, so that the
// child's dup2 onto 0, 1 and 2 never overwrites one of them.
Result<std::pair<int, int>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  for (int& fd : fds) {
    if (fd > 2) continue;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    ::close(fd);
    errno = saved;
    fd = moved;
  }
  if (fds[0] < 0 || fds[1] < 0) {
    int saved = errno;
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    return std::unexpected(os_error(saved));
  }
  return std::pair{fds[0], fds[1]};
}

std::vector<std::string> child_environment(const Options& options) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view kv(*entry);
    std::string_view name = kv.substr(0, kv.find('='));
    bool drop = std::ranges::find(options.unset_env, name) != options.unset_env.end();
    for (const auto& [set_name, value] : options.set_env) drop = drop || set_name == name;
    if (!drop) env.emplace_back(kv);
  }
  for (const auto& [name, value] : options.set_env) env.push_back(name + "=" + value);
  return env;
}

// How long the pipes of a child that has ended are read on while something it left behind
// holds them open.
constexpr std::chrono::seconds kLeftoverGrace{2};

// The descriptors the child gets: for each of 0, 1 and 2 a pipe end to dup2 from, or -1 for
// /dev/null, or -2 to inherit.
constexpr int kNull = -1;
constexpr int kInherit = -2;

Result<pid_t> start(const std::vector<std::string>& argv_in, const Options& options,
                    std::array<int, 3> std_fds) {
  if (argv_in.empty() || argv_in[0].empty()) return std::unexpected(os_error(ENOENT));
  std::vector<std::string> argv_text = argv_in;
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int target = 0; target < 3; ++target) {
    int fd = std_fds[static_cast<size_t>(target)];
    if (fd == kNull) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fd, target);
    }
  }
  // Descriptors handed on are first copied above every target number, so that no dup2 onto a
  // target overwrites a source still to be copied.
  int first_free = 3;
  for (const auto& [from, to] : options.pass_fds) first_free = std::max(first_free, to + 1);
  std::vector<Fd> copies;
  for (const auto& [from, to] : options.pass_fds) {
    int copy = ::fcntl(from, F_DUPFD_CLOEXEC, first_free);
    if (copy < 0) {
      int err = errno;
      posix_spawn_file_actions_destroy(&actions);
      return std::unexpected(os_error(err));
    }
    copies.emplace_back(copy);
    posix_spawn_file_actions_adddup2(&actions, copy, to);
  }
  for (int fd = 3; fd < first_free; ++fd) {
    bool passed = std::ranges::any_of(options.pass_fds, [&](auto& p) { return p.second == fd; });
    if (!passed) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDONLY, 0);
  }
  // Nothing else of this process's descriptors reaches the child, also none opened by a
  // library without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, first_free);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Every signal this process ignores or handles is back to its default in the child.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = -1;
  bool search = argv_text[0].find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data())
                  : ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_error(rc));
  return pid;
}

void wait_blocking(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

// Keeps SIGPIPE away from this thread while it writes to a child that may have closed its
// standard input: the write fails with EPIPE instead, and a SIGPIPE raised by it is taken
// off the thread's pending set before the old mask returns.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  ~PipeSignalGuard() {
    if (raised_ && !was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace

Result<pid_t> spawn(const std::vector<std::string>& argv, const Options& options) {
  auto map = [](Stream s) { return s == Stream::Inherit ? kInherit : kNull; };
  return start(argv, options,
               {options.inherit_stdin ? kInherit : kNull, map(options.out), map(options.err)});
}

void reap_in_background(pid_t pid) {
  if (pid <= 0) return;
  try {
    std::thread([pid] {
      int status = 0;
      wait_blocking(pid, &status);
    }).detach();
  } catch (const std::system_error&) {
  }
}

Result<Output> run(const std::vector<std::string>& argv, const Options& options) {
  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  std::array<int, 3> std_fds = {kNull, kNull, kNull};
  if (options.inherit_stdin) {
    std_fds[0] = kInherit;
  } else if (options.stdin_bytes) {
    auto [r, w] = ZTRY(make_pipe());
    in_read.reset(r);
    in_write.reset(w);
    std_fds[0] = r;
  }
  auto output = [&](Stream mode, Fd& read_end, Fd& write_end, int& slot) -> Result<void> {
    if (mode == Stream::Inherit) slot = kInherit;
    if (mode != Stream::Capture) return {};
    auto [r, w] = ZTRY(make_pipe());
    read_end.reset(r);
    write_end.reset(w);
    slot = w;
    return {};
  };
  ZTRY(output(options.out, out_read, out_write, std_fds[1]));
  ZTRY(output(options.err, err_read, err_write, std_fds[2]));

  pid_t pid = ZTRY(start(argv, options, std_fds));
  in_read.reset();
  out_write.reset();
  err_write.reset();

  using Clock = std::chrono::steady_clock;
  const bool timed = options.deadline.has_value();
  const Clock::time_point deadline =
      timed ? Clock::now() + *options.deadline : Clock::time_point::max();
  auto kill_child = [&] { ::kill(options.own_group ? -pid : pid, SIGKILL); };

  Output result;
  bool reaped = false;
  int status = 0;
  PipeSignalGuard pipe_guard;
  std::string_view to_write = options.stdin_bytes ? *options.stdin_bytes : std::string_view();
  if (in_write.get() >= 0) {
    ::fcntl(in_write.get(), F_SETFL, ::fcntl(in_write.get(), F_GETFL) | O_NONBLOCK);
    if (to_write.empty()) in_write.reset();
  }

  // 0: standard input, 1: standard output, 2: standard error; -1 once finished.
  std::array<pollfd, 3> fds = {pollfd{in_write.get(), POLLOUT, 0},
                               pollfd{out_read.get(), POLLIN, 0},
                               pollfd{err_read.get(), POLLIN, 0}};
  std::array<std::string*, 3> sinks = {nullptr, &result.out, &result.err};
  auto open_count = [&] {
    return std::ranges::count_if(fds, [](const pollfd& p) { return p.fd >= 0; });
  };
  // The child is checked for every 50 ms while its pipes stay open. Once it has ended, what
  // is left of its group (a helper it started, such as git's remote helper) may still hold a
  // pipe open: after a short grace that rest of the group is ended too, and the run with it.
  std::optional<Clock::time_point> ended_at;
  while (open_count() > 0) {
    auto now = Clock::now();
    if (reaped && !ended_at) ended_at = now;
    if (ended_at && now - *ended_at >= kLeftoverGrace) {
      if (options.own_group) ::kill(-pid, SIGKILL);
      break;
    }
    int timeout = 50;
    if (timed) {
      if (now >= deadline) {
        kill_child();
        if (!reaped) {
          wait_blocking(pid, &status);
          reaped = true;
          result.timed_out = true;
        }
        break;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      timeout = static_cast<int>(std::min<long long>(left, timeout));
    }
    int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      kill_child();
      if (!reaped) wait_blocking(pid, &status);
      return std::unexpected(os_error(err));
    }
    if (fds[0].fd >= 0 && fds[0].revents != 0) {
      ssize_t n = ::write(fds[0].fd, to_write.data(), std::min<size_t>(to_write.size(), 65536));
      if (n > 0) to_write.remove_prefix(static_cast<size_t>(n));
      if (n < 0 && errno == EPIPE) pipe_guard.raised();
      bool failed = n < 0 && errno != EINTR && errno != EAGAIN;
      if (to_write.empty() || failed || (fds[0].revents & (POLLERR | POLLHUP))) {
        in_write.reset();  // end of input, or a child that stopped reading
        fds[0].fd = -1;
      }
    }
    for (size_t k = 1; k < fds.size(); ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buffer[65536];
      ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[k]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[k].fd = -1;  // end of file (or an unreadable pipe): stop watching it
      }
    }
    if (options.max_output && result.out.size() > *options.max_output) {
      kill_child();
      result.out.resize(*options.max_output);
      result.overflowed = true;
      break;  // the pipes close with the child; waiting below reaps it
    }
    if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
  }

  if (!reaped) {
    if (!timed) {
      pid_t r;
      while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (r < 0) return std::unexpected(os_error(errno));
    } else {
      for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return std::unexpected(os_error(errno));
        if (Clock::now() >= deadline) {
          kill_child();
          wait_blocking(pid, &status);
          result.timed_out = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  if (result.timed_out) return result;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace zindo::core::process
