// A loopback HTTP/1.1 server standing in for the model hub in tests. Each route answers
// with a fixed body, and can misbehave the ways a real download does: redirect, stall,
// drop the connection half-way, lie about its length, or send more than it should.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/support/loopback_listener.hpp"

namespace zindo::kg::testing {

struct Route {
  std::string body;
  int status = 200;
  std::string location;                               // a redirect target
  std::size_t send_before_stall = std::string::npos;  // bytes sent before stopping
  std::chrono::milliseconds stall{0};  // how long to stop there (then the rest follows)
  bool drop = false;                   // close the connection at the stall point instead
  bool chunked = false;                // no Content-Length
  std::chrono::milliseconds delay{0};  // wait before answering
};

class HubServer {
 public:
  HubServer() {
    auto listener = zindo::testing::listen_loopback();
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~HubServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : clients_) t.join();
  }

  void route(const std::string& path, Route r) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(r);
  }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      clients_.emplace_back([this, c] { answer(c); });
    }
  }

  static void send_all(int c, const std::string& s) {
    for (std::size_t done = 0; done < s.size();) {
      ssize_t n = ::send(c, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  void answer(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    std::string path = req.substr(4, req.find(' ', 4) - 4);  // after "GET "
    Route r;
    bool found;
    {
      std::lock_guard lock(mu_);
      ++hits_[path];
      auto it = routes_.find(path);
      found = it != routes_.end();
      if (found) r = it->second;
    }
    if (!found) r.status = 404, r.body = "not found";
    std::this_thread::sleep_for(r.delay);
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
    if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
    std::string body = r.body;
    if (r.chunked) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      std::string chunked;
      for (std::size_t i = 0; i < body.size(); i += 1000) {
        std::string part = body.substr(i, 1000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        chunked += size + part + "\r\n";
      }
      body = chunked + "0\r\n\r\n";
    } else {
      head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
    }
    send_all(c, head);
    std::size_t cut = std::min(r.send_before_stall, body.size());
    send_all(c, body.substr(0, cut));
    if (cut < body.size()) {
      if (r.drop) {
        ::close(c);
        return;
      }
      std::this_thread::sleep_for(r.stall);
      send_all(c, body.substr(cut));
    }
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> clients_;
  std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
};

}  // namespace zindo::kg::testing
