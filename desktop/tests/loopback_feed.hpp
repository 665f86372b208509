// For tests: a loopback web server with fixed answers by path, standing in for a remote host
// (the release feed and its download host, a site a page links to).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/tests/support/loopback_listener.hpp"

namespace zindo::testing {

// Answers GET requests by path; a body may be cut short of the length it announces.
class Feed {
 public:
  Feed() {
    auto listener = listen_loopback("127.0.0.1", 8);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~Feed() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Connections accepted so far.
  int connections() const { return accepted_; }
  // From now on a path without an answer asks for a login (401) instead of being missing.
  void ask_for_login() {
    std::lock_guard lock(mu_);
    login_ = true;
  }
  void put(const std::string& path, std::string body, std::size_t cut_to = std::string::npos) {
    std::lock_guard lock(mu_);
    routes_[path] = {std::move(body), cut_to};
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      // A client that connects and sends nothing is not waited for long.
      timeval limit{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string req = read_request_head(c);
      // A connection opened ahead of a request (and closed unused) gets no answer.
      if (!req.starts_with("GET ")) {
        ::close(c);
        continue;
      }
      std::string path = req.substr(4, req.find(' ', 4) - 4);
      std::string out;
      {
        std::lock_guard lock(mu_);
        auto it = routes_.find(path);
        if (it == routes_.end() && login_) {
          out =
              "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"feed\"\r\n"
              "Content-Length: 0\r\nConnection: close\r\n\r\n";
        } else if (it == routes_.end()) {
          out = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        } else {
          out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(it->second.first.size()) +
                "\r\nConnection: close\r\n\r\n" + it->second.first.substr(0, it->second.second);
        }
      }
      for (std::size_t done = 0; done < out.size();) {
        ssize_t n = ::write(c, out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  bool login_ = false;  // guarded by mu_
  std::map<std::string, std::pair<std::string, std::size_t>> routes_;
  std::thread thread_;
};

}  // namespace zindo::testing
