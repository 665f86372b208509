// A private PulseAudio daemon for one test: its own runtime folder, the native protocol on a
// socket in the test folder, a null sink whose monitor is the default source. PULSE_SERVER
// points at it while the object lives, so this process and the programs it starts use it and
// never the machine's own server.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/support/test_support.hpp"

namespace zindo::testing {

// Sets an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Runs a command line through the shell and answers its exit status.
inline int run_shell(const std::string& line) {
  int rc = std::system(line.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class PrivatePulse {
 public:
  // `extra` lines are added to the daemon's configuration (more modules).
  explicit PrivatePulse(const std::vector<std::string>& extra = {}) {
    namespace fs = std::filesystem;
    socket_ = dir_.path() / "native";
    fs::create_directories(dir_.path() / "runtime");
    fs::permissions(dir_.path() / "runtime", fs::perms::owner_all);
    {
      std::ofstream conf(dir_.path() / "daemon.pa");
      conf << "load-module module-native-protocol-unix socket=" << socket_.string()
           << " auth-anonymous=1\n"
           << "load-module module-null-sink sink_name=speakers "
              "sink_properties=device.description=Speakers\n"
           << "set-default-sink speakers\n"
           << "set-default-source speakers.monitor\n";
      for (const auto& l : extra) conf << l << "\n";
    }
    const std::string log = (dir_.path() / "pulse.log").string();
    const std::string conf = (dir_.path() / "daemon.pa").string();
    const std::string runtime = (dir_.path() / "runtime").string();
    const std::string home = dir_.path().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      ::setenv("HOME", home.c_str(), 1);
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
               "--disallow-exit", "--use-pid-file=no", "--system=no", "-F", conf.c_str(), nullptr);
      ::_exit(127);
    }
    env_.emplace("PULSE_SERVER", "unix:" + socket_.string());
    // Ready once a client can ask it something.
    for (int i = 0; i < 200; ++i) {
      if (std::filesystem::exists(socket_) && run_shell("pactl info >/dev/null 2>&1") == 0) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  ~PrivatePulse() {
    env_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }

  bool ready() const { return ready_; }
  std::string log() const { return read_file(dir_.path() / "pulse.log"); }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Speaks `text` with espeak-ng into a WAV file in the test folder and answers its path.
  std::filesystem::path speech(const std::string& text) const {
    auto wav = dir_.path() / "speech.wav";
    run_shell("espeak-ng -w '" + wav.string() + "' '" + text + "' >/dev/null 2>&1");
    return wav;
  }
  // Plays a file into the default sink; returns once it has been played.
  int play(const std::filesystem::path& wav) const {
    return run_shell("paplay '" + wav.string() + "' >/dev/null 2>&1");
  }

 private:
  TempDir dir_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::optional<ScopedEnv> env_;
};

}  // namespace zindo::testing
