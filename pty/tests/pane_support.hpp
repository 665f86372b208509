// Helpers for tests that run real processes on real pseudo-terminals.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pty/lib.hpp"

namespace zindo::pty::testing {

// Sets (or unsets, with nullopt) an environment variable for the object's lifetime.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Collects a pane's output as it arrives.
struct Output {
  OutputReceiver rx;
  std::string text;
  bool closed = false;

  // Reads until `needle` has appeared (after `from`) or the time is up.
  bool wait_for(std::string_view needle,
                std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text.find(needle, from) == std::string::npos) {
      if (closed || std::chrono::steady_clock::now() >= deadline) return false;
      auto item = rx.recv_until(deadline);
      if (item.status == OutputReceiver::Status::Chunk)
        text += *item.chunk;
      else if (item.status == OutputReceiver::Status::Closed)
        closed = true;
    }
    return true;
  }
};

// Polls for the exit value for up to `timeout`.
inline std::optional<int32_t> wait_exit(
    const PtyHandle& h, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto v = h.poll_exit()) return v;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Live (not zombie) processes whose command line is exactly `argv`.
inline std::vector<int> processes_running(const std::vector<std::string>& argv) {
  std::string want;
  for (const auto& a : argv) want += a + '\0';
  std::vector<int> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    // A process that ends while it is read fails the read (ESRCH): it no longer runs.
    std::string got;
    try {
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
      got.assign(std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    if (got != want) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z') continue;
    out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// Waits until `argv` runs (or stops running, with `running` false).
inline bool wait_process(const std::vector<std::string>& argv, bool running,
                         std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (processes_running(argv).empty() != running) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A sleep length unique to this test process and `slot`, so that a process left behind by an
// earlier, failed run never matches this run's checks.
inline std::string unique_sleep(int slot) {
  return "1000." + std::to_string(slot) + std::to_string(::getpid());
}

// Kills, when it ends, any process still running exactly `argv`: a failed kill test must not
// leave its sleeps behind for the rest of the suite.
class ReapOnExit {
 public:
  explicit ReapOnExit(std::vector<std::vector<std::string>> argvs) : argvs_(std::move(argvs)) {}
  ~ReapOnExit() {
    for (const auto& argv : argvs_)
      for (int pid : processes_running(argv)) ::kill(pid, SIGKILL);
  }

 private:
  std::vector<std::vector<std::string>> argvs_;
};

// A listening TCP socket of the host on `address` (host order), at a port of its choosing.
class TcpListener {
 public:
  explicit TcpListener(uint32_t address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~TcpListener() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// From inside: connects to host:port, printing <label>=open or =closed.
inline std::string tcp_probe(const std::string& label, const std::string& host, uint16_t port) {
  return "/usr/bin/python3 -c 'import socket,sys\n"
         "try:\n socket.create_connection((sys.argv[1],int(sys.argv[2])),2); "
         "print(sys.argv[3]+\"=open\")\n"
         "except OSError: print(sys.argv[3]+\"=closed\")' " +
         pty::shell_quote(host) + " " + std::to_string(port) + " " + label;
}

}  // namespace zindo::pty::testing
