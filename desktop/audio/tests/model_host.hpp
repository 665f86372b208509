// A loopback stand-in for the model hub: answers GET by path with a file, written in small
// pieces, announcing its length or not, optionally dropping the connection midway, or without
// end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/tests/support/loopback_listener.hpp"

namespace zindo::testing {

class ModelHost {
 public:
  struct File {
    std::string body;
    bool announce_length = true;
    std::size_t drop_after = std::string::npos;  // bytes of body sent before the drop
    bool endless = false;  // no length, and the body repeats until the client hangs up
  };

  ModelHost() {
    auto listener = listen_loopback("127.0.0.1", 8);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~ModelHost() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string root() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void put(const std::string& path, File f) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(f);
  }
  void clear() {
    std::lock_guard lock(mu_);
    files_.clear();
  }
  int requests() const { return requests_; }

 private:
  static bool send_all(int c, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req = read_request_head(c);
      ++requests_;
      std::string path = req.starts_with("GET ") ? req.substr(4, req.find(' ', 4) - 4) : "";
      File f;
      bool found = false;
      {
        std::lock_guard lock(mu_);
        if (auto it = files_.find(path); it != files_.end()) {
          f = it->second;
          found = true;
        }
      }
      if (!found) {
        send_all(
            c, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
      } else {
        std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
        if (f.announce_length && !f.endless)
          head += "Content-Length: " + std::to_string(f.body.size()) + "\r\n";
        send_all(c, head + "\r\n");
        while (f.endless && !stop_ && send_all(c, f.body)) {
        }
        std::string_view body(f.body);
        if (f.drop_after != std::string::npos) body = body.substr(0, f.drop_after);
        // Small pieces, so the client sees several chunks.
        for (std::size_t at = 0; at < body.size(); at += 1000) {
          if (!send_all(c, body.substr(at, 1000))) break;
          std::this_thread::yield();
        }
      }
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  }

  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::map<std::string, File> files_;
  std::thread thread_;
};

}  // namespace zindo::testing
