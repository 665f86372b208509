// A private Secret Service for tests: a session bus of its own (dbus-daemon) and
// gnome-keyring-daemon on it, with a throwaway HOME and XDG_RUNTIME_DIR and a fresh login
// keyring unlocked with a test password. `bus_address()` is what clients put in
// DBUS_SESSION_BUS_ADDRESS. Both daemons are ended by their pids.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/support/test_support.hpp"

extern char** environ;

namespace zindo::testing {

// The constructor brings up the bus, then the keyring, and waits for each in turn. A daemon that
// does not start raises no error and only leaves ready() false, so a test asks available() before
// constructing and ready() after.
class SecretService {
 public:
  SecretService() {
    namespace fs = std::filesystem;
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(dir_.path() / "run");
    ::chmod((dir_.path() / "run").c_str(), 0700);
    address_ = "unix:path=" + (dir_.path() / "run" / "bus").string();
    bus_ = spawn(
        {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_},
        "");
    // The keyring connects to the bus as it starts, so the socket must exist first; the wait gives
    // up after about 5 s (100 times 50 ms).
    for (int i = 0; i < 100 && !fs::exists(dir_.path() / "run" / "bus"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // With --unlock the daemon reads the keyring password from standard input, up to the end of
    // input that spawn() makes by closing the pipe.
    keyring_ =
        spawn({"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
              "test-password");
    // ready_ takes the result of each try, so it stays false when the name has no owner after 200
    // of them.
    for (int i = 0; i < 200 && !(ready_ = owned()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~SecretService() {
    stop(keyring_);
    stop(bus_);
  }
  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;

  static bool available() {
    return ::access("/usr/bin/dbus-daemon", X_OK) == 0 &&
           ::access("/usr/bin/gnome-keyring-daemon", X_OK) == 0;
  }
  bool ready() const { return ready_; }
  const std::string& bus_address() const { return address_; }
  std::filesystem::path runtime_dir() const { return dir_.path() / "run"; }
  // What a client process needs in its environment.
  std::vector<std::string> env() const {
    return {"DBUS_SESSION_BUS_ADDRESS=" + address_, "XDG_RUNTIME_DIR=" + runtime_dir().string()};
  }

 private:
  // Inherited values of the three variables are dropped before the private ones are added; with
  // both in the list, a daemon could pick up the user's own home or bus.
  std::vector<std::string> daemon_env() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.starts_with("HOME=") || v.starts_with("XDG_RUNTIME_DIR=") ||
          v.starts_with("DBUS_SESSION_BUS_ADDRESS="))
        continue;
      env.push_back(v);
    }
    env.push_back("HOME=" + (dir_.path() / "home").string());
    env.push_back("XDG_RUNTIME_DIR=" + runtime_dir().string());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    return env;
  }

  pid_t spawn(const std::vector<std::string>& argv, const std::string& input) {
    int in[2];
    // Close-on-exec keeps the write end out of the child, which would otherwise hold its own input
    // open and never see it end.
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> env = daemon_env();
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // No PATH search is made, so argv[0] must be a full path. After a failure pid may hold
    // anything, hence the reset to -1.
    if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    return pid;
  }

  // The -1 of a failed spawn() must not reach kill(), where it means every process the user may
  // signal. SIGTERM gets about 2 s (100 times 20 ms) before SIGKILL, and waitpid reaps the child
  // either way.
  static void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  // Whether the keyring has taken the Secret Service's name on our bus.
  bool owned() const {
    // NameHasOwner is answered by the bus daemon itself, so asking does not start the service.
    // Errors are discarded and count as "no", which lets the constructor simply try again.
    std::string cmd = "DBUS_SESSION_BUS_ADDRESS='" + address_ +
                      "' dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                      "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "
                      "string:org.freedesktop.secrets 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return false;
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out.find("boolean true") != std::string::npos;
  }

  TempDir dir_;
  std::string address_;
  pid_t bus_ = -1, keyring_ = -1;
  bool ready_ = false;
};

}  // namespace zindo::testing
