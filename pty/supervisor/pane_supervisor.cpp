// zindo-pane-supervisor: the process every pane's command runs under.
//
// The desktop starts it (fork, then exec at once, so that none of the desktop's memory stays
// mapped here) with the pane's descriptors at fixed numbers:
//   3  the terminal's slave side
//   4  the start report (chdir/exec/fork failures of the command, see `StartReport`)
//   5  the status pipe: the shell's process number, then one byte at its end
//   6  the kill socket: one byte 'k' ends everything of the pane
//   7+ descriptors handed to the command, in the order of the target numbers in argv
// and its arguments: <cwd or ""> <count> <target>... <program> [args...]; the command's
// environment is this process's own.
//
// It starts the command, marks itself the subreaper of everything below it, and stays until
// nothing of the pane is left. Children that leave the pane's session (setsid, double forks,
// daemons) are re-parented to it instead of to init, so a kill reaches all of them: it signals
// only its own children, which it has not reaped yet, and therefore never a number that could
// belong to another process.
//
// A program of its own, linked against the C library alone, so that each pane costs the
// system a few pages rather than a copy of the desktop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

constexpr int kSlaveFd = 3;
constexpr int kReportFd = 4;
constexpr int kStatusFd = 5;
constexpr int kControlFd = 6;
constexpr int kPassedFd = 7;
constexpr int kMaxPassed = 8;
constexpr char kKillRequest = 'k';

// Why the command did not start; the desktop reads it from the report descriptor.
struct StartReport {
  int stage;  // 1: chdir, 2: exec, 3: fork
  int err;
};

// Parses a decimal number at `p`; advances `p` past it.
long parse_long(const char*& p, const char* end) {
  long v = 0;
  while (p < end && *p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
  return v;
}

// The parent process of `pid` from /proc/<pid>/stat, or -1.
long parent_of(long pid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  ssize_t got = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (got <= 0) return -1;
  // After the parenthesised command name: " <state> <ppid> ...".
  const char* end = buf + got;
  const char* paren = nullptr;
  for (const char* q = buf; q < end; ++q)
    if (*q == ')') paren = q;
  if (!paren || paren + 4 >= end) return -1;
  const char* p = paren + 4;
  return parse_long(p, end);
}

// Sends SIGKILL to every child of this process; returns how many were found.
int kill_children() {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  const long self = ::getpid();
  int found = 0;
  alignas(8) char buf[8192];
  for (;;) {
    long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      unsigned short reclen;
      std::memcpy(&reclen, buf + off + 16, sizeof reclen);
      const char* name = buf + off + 19;
      off += reclen;
      if (*name < '1' || *name > '9') continue;
      const char* p = name;
      const char* end = name + 20;
      long pid = parse_long(p, end);
      if (*p != '\0' || pid == self) continue;
      if (parent_of(pid) == self) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ++found;
      }
    }
  }
  ::close(dir);
  return found;
}

void send_exit_byte(int status, bool& sent) {
  if (sent) return;
  unsigned char byte = (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : 1;
  [[maybe_unused]] ssize_t w = ::write(kStatusFd, &byte, 1);
  sent = true;
}

// Kills and reaps everything below the supervisor, then ends it.
[[noreturn]] void sweep_and_exit(pid_t shell, bool sent) {
  for (;;) {
    kill_children();
    int st = 0;
    pid_t r = ::waitpid(-1, &st, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;  // no children left
    if (r == shell) send_exit_byte(st, sent);
  }
  int killed = 9;  // a signalled end
  send_exit_byte(killed, sent);
  _exit(0);
}

// The supervisor's loop: relays the shell's end and waits for the rest of the pane.
[[noreturn]] void supervise(pid_t shell, int child_signals) {
  bool sent = false;
  bool control_open = true;
  for (;;) {
    struct pollfd p[2] = {{child_signals, POLLIN, 0}, {kControlFd, POLLIN, 0}};
    int r = ::poll(p, control_open ? 2 : 1, -1);
    if (r < 0) continue;
    if (control_open && p[1].revents) {
      char c = 0;
      ssize_t n = ::read(kControlFd, &c, 1);
      if (n == 1 && c == kKillRequest) sweep_and_exit(shell, sent);
      // The desktop is gone or dropped the pane: leave it be, as an unsupervised pane would.
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) control_open = false;
    }
    if (p[0].revents) {
      struct signalfd_siginfo info[8];
      [[maybe_unused]] ssize_t n = ::read(child_signals, info, sizeof info);
      for (;;) {
        int st = 0;
        pid_t w = ::waitpid(-1, &st, WNOHANG);
        if (w == shell) send_exit_byte(st, sent);
        if (w > 0) continue;
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == ECHILD) {
          int killed = 9;
          send_exit_byte(killed, sent);
          _exit(0);
        }
        break;
      }
    }
  }
}

// The pane's command: leads a new session with the terminal as its controlling one.
[[noreturn]] void run_command(const char* cwd, int passed, const int* targets, char** argv) {
  StartReport report{0, 0};
  ::setsid();
  ::ioctl(kSlaveFd, TIOCSCTTY, 0);
  ::dup2(kSlaveFd, 0);
  ::dup2(kSlaveFd, 1);
  ::dup2(kSlaveFd, 2);
  // Descriptors handed to the command, moved out of the way first so that no target number
  // overwrites a source still to be moved.
  int report_fd = ::fcntl(kReportFd, F_DUPFD_CLOEXEC, 200);
  int moved[kMaxPassed];
  for (int i = 0; i < passed; ++i) moved[i] = ::fcntl(kPassedFd + i, F_DUPFD_CLOEXEC, 100);
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  for (int i = 0; i < passed; ++i) ::dup2(moved[i], targets[i]);
  // The supervisor's own mask and dispositions are not the agent's.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  if (*cwd != '\0' && ::chdir(cwd) != 0) {
    report = {1, errno};
  } else {
    ::execve(argv[0], argv, environ);
    report = {2, errno};
  }
  [[maybe_unused]] ssize_t w = ::write(report_fd, &report, sizeof report);
  _exit(127);
}

bool open_fd(int fd) {
  return ::fcntl(fd, F_GETFD) >= 0;
}

int usage() {
  std::fputs(
      "zindo-pane-supervisor is started by zindo-desktop for each pane; it is not run by "
      "hand\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // <cwd> <count> <target>... <program>
  if (argc < 4) return usage();
  const char* cwd = argv[1];
  char* end = nullptr;
  long passed = std::strtol(argv[2], &end, 10);
  if (*end != '\0' || passed < 0 || passed > kMaxPassed || argc < 4 + passed) return usage();
  int targets[kMaxPassed];
  for (int i = 0; i < passed; ++i) {
    long t = std::strtol(argv[3 + i], &end, 10);
    if (*end != '\0' || t < 0 || t > 1024) return usage();
    targets[i] = static_cast<int>(t);
  }
  for (int fd = kSlaveFd; fd < kPassedFd + passed; ++fd)
    if (!open_fd(fd)) return usage();
  if (!::isatty(kSlaveFd)) return usage();
  char** command = argv + 3 + passed;

  ::setsid();  // out of the desktop's terminal and job control
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::prctl(PR_SET_NAME, "zindo-pane");  // how it shows in process lists
  int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    if (devnull > 2) ::close(devnull);
  }
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  ::signal(SIGPIPE, SIG_IGN);
  // Blocked before the command starts, so that no child's end is missed before the
  // descriptor for them exists.
  sigset_t chld;
  ::sigemptyset(&chld);
  ::sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &chld, nullptr);
  ::close_range(static_cast<unsigned>(kPassedFd + passed), ~0U, 0);
  int child_signals = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);

  pid_t shell = ::fork();
  if (shell == 0) run_command(cwd, static_cast<int>(passed), targets, command);
  if (shell < 0) {
    StartReport report{3, errno};
    [[maybe_unused]] ssize_t w = ::write(kReportFd, &report, sizeof report);
    return 127;
  }
  ::close(kSlaveFd);
  ::close(kReportFd);
  for (int i = 0; i < passed; ++i) ::close(kPassedFd + i);
  int shell_pid = shell;
  [[maybe_unused]] ssize_t w = ::write(kStatusFd, &shell_pid, sizeof shell_pid);
  supervise(shell, child_signals);
}
