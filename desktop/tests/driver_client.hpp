// Drives zindo-desktop-driver from a test: starts it on pipes, sends requests, and collects
// its output lines (answers, events, channel data, dialogs). Standard error (the log) goes
// to a file that `log_text` reads.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/tests/support/test_support.hpp"

namespace zindo::testing {

class DesktopDriver {
 public:
  using Json = core::OrderedJson;

  // With `user` (a uid and gid), the driver runs as that user, for work that refuses root.
  // `background`: the driver starts the program's background work (its --background).
  explicit DesktopDriver(const std::filesystem::path& data_dir,
                         std::optional<std::pair<uid_t, gid_t>> user = std::nullopt,
                         bool background = false)
      : log_path_(data_dir / "driver.log") {
    std::filesystem::create_directories(data_dir);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    const std::string dir = data_dir.string();
    int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {  // only async-signal-safe calls from here on
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(log, 2);
      if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->second) != 0 ||
                   ::setuid(user->first) != 0))
        ::_exit(126);
      ::execl(ZINDO_DESKTOP_DRIVER, ZINDO_DESKTOP_DRIVER, "--data-dir", dir.c_str(),
              background ? "--background" : nullptr, nullptr);
      ::_exit(127);
    }
    ::close(log);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] { read_loop(); });
  }

  ~DesktopDriver() {
    close_input();
    if (pid_ > 0) {
      // Give it a moment to finish, then make sure it is gone.
      for (int i = 0; i < 200 && !exited_; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
          exited_ = true;
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
    ::close(from_);
  }

  // Sends one raw line.
  void send(const std::string& line) {
    std::string l = line + "\n";
    (void)!::write(to_, l.data(), l.size());
  }

  // Sends a request and returns its id.
  long request(const std::string& cmd, const Json& args = Json::object(),
               const std::string& window = "main") {
    long id = next_id_++;
    Json msg = {{"id", id}, {"cmd", cmd}, {"args", args}, {"window", window}};
    send(msg.dump());
    return id;
  }

  // Waits for the answer line of `id`: an object with "ok" or "err".
  Json answer(long id, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto line =
        wait_for([id](const Json& j) { return j.contains("id") && j["id"] == id; }, timeout);
    return line ? *line : Json{{"err", "<no answer within the time-out>"}};
  }

  Json call(const std::string& cmd, const Json& args = Json::object(),
            const std::string& window = "main") {
    return answer(request(cmd, args, window));
  }

  // The first line (seen so far or arriving before the time-out) that `pred` accepts.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& pred,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    std::optional<Json> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_)
        if (pred(l)) {
          found = l;
          return true;
        }
      return eof_;
    });
    return found;
  }

  std::optional<Json> wait_event(const std::string& name,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return wait_for([&](const Json& j) { return j.contains("event") && j["event"] == name; },
                    timeout);
  }

  std::vector<Json> lines() {
    std::lock_guard lock(mu_);
    return {lines_.begin(), lines_.end()};
  }

  // Closes standard input; the driver finishes what is due and exits.
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }

  // Waits for the driver to exit and returns its exit status.
  int wait_exit() {
    close_input();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string log_text() const { return read_file(log_path_); }

  // The driver's process number, for tests that end it as a crash would.
  pid_t pid() const { return pid_; }

 private:
  void read_loop() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        Json j = Json::parse(line, nullptr, false);
        if (j.is_discarded()) j = Json{{"unparsed", line}};
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(j));
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  std::filesystem::path log_path_;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  bool exited_ = false;
  long next_id_ = 1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> lines_;
  bool eof_ = false;
};

}  // namespace zindo::testing
