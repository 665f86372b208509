// Drives the real zindo-mcp program as an MCP server over pipes: writes to its standard
// input in whatever pieces a test chooses and reads its replies line by line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/tests/support/test_support.hpp"

namespace zindo::mcp::testing {

// The server's environment: PATH and a fresh HOME, plus these variables.
using Vars = std::map<std::string, std::string>;

// A URL of a graph that cannot be reached: nothing listens on port 1 of loopback.
inline constexpr const char* kDownUrl =
    "postgresql://zindo_app:a-long-test-password@127.0.0.1:1/zindo_kg";

class Server {
 public:
  // `prepare_home` runs on the server's future HOME before the process starts.
  explicit Server(const Vars& vars,
                  const std::function<void(const std::filesystem::path&)>& prepare_home = {}) {
    if (prepare_home) prepare_home(home_.path());
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    std::vector<std::string> env = {"HOME=" + home_.path().string()};
    if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
    for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
    err_path_ = home_.path() / "stderr";
    pid_ = fork();
    if (pid_ == 0) {
      int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err, 2);
      close(in[1]);
      close(out[0]);
      std::vector<char*> e;
      for (auto& s : env) e.push_back(s.data());
      e.push_back(nullptr);
      char bin[] = ZINDO_MCP_BIN;
      char* argv[] = {bin, nullptr};
      execve(bin, argv, e.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Server() {
    close_input();
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // One write of exactly these bytes.
  void send(const std::string& bytes) {
    signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // The next reply line without its line feed, or nothing when none comes in time.
  std::optional<std::string> line(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Sends one request line and returns its reply.
  std::string ask(const std::string& request) {
    send(request + "\n");
    return line().value_or("<no reply>");
  }

  // Stops reading the server's replies, as a client that went away.
  void close_output() {
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // Ends input and waits for the exit status; what is left on standard output stays in
  // `rest()`.
  int finish() {
    close_input();
    char chunk[65536];
    ssize_t n;
    while (out_ >= 0 && (n = read(out_, chunk, sizeof chunk)) > 0)
      buf_.append(chunk, static_cast<size_t>(n));
    int st = 0;
    waitpid(pid_, &st, 0);
    waited_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  const std::string& rest() const { return buf_; }
  std::string stderr_text() const { return zindo::testing::read_file(err_path_); }

 private:
  zindo::testing::TempDir home_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool waited_ = false;
  std::string buf_;
};

// A tools/call request line.
inline std::string call(int id, const std::string& tool, const std::string& arguments_json) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
         ",\"method\":\"tools/call\",\"params\":{\"name\":\"" + tool +
         "\",\"arguments\":" + arguments_json + "}}";
}

}  // namespace zindo::mcp::testing
