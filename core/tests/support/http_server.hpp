// For tests: a loopback HTTP server whose answers are scripts. Each path has a handler that
// writes whatever bytes it likes to the connection (a status line and headers, a trickle, a
// compressed body, a redirect), and every request's head is kept for the test to read.
// Users link zlib (for `gzip_zeros`).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/support/loopback_listener.hpp"

namespace zindo::testing {

// `size` zero bytes, gzip-compressed (a thousand to one).
inline std::string gzip_zeros(std::size_t size) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0'), out;
  char buf[1 << 16];
  for (std::size_t left = size; left > 0 || z.avail_in > 0;) {
    if (z.avail_in == 0) {
      std::size_t n = std::min(left, zeros.size());
      z.next_in = reinterpret_cast<Bytef*>(zeros.data());
      z.avail_in = static_cast<uInt>(n);
      left -= n;
    }
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

class HttpServer {
 public:
  // The connection a handler writes to; writes fail quietly once the client has gone.
  class Conn {
   public:
    explicit Conn(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
    bool write(std::string_view bytes) {
      while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
    // Waits, ending early when the server stops or the client closes.
    bool pause(std::chrono::milliseconds d) {
      auto end = std::chrono::steady_clock::now() + d;
      while (std::chrono::steady_clock::now() < end) {
        if (stop_) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          char c;
          if (::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;
        }
      }
      return true;
    }

   private:
    int fd_;
    const std::atomic<bool>& stop_;
  };
  using Handler = std::function<void(Conn&, const std::string& request)>;

  explicit HttpServer(const char* address = "127.0.0.1") : host_(address) {
    auto listener = listen_loopback(address);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://" + host_ + ":" + std::to_string(port_) + path;
  }
  void on(const std::string& path, Handler h) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(h);
  }
  // A whole answer: status, extra header lines ("Name: value\r\n" each) and body.
  void answer(const std::string& path, int status, std::string headers, std::string body) {
    on(path, [=](Conn& c, const std::string&) {
      c.write("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n" + headers + "\r\n" + body);
    });
  }
  // The heads of the requests received for `path`, in order.
  std::vector<std::string> requests(const std::string& path) {
    std::lock_guard lock(mu_);
    return seen_[path];
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      workers_.emplace_back([this, c] { handle(c); });
    }
  }
  void handle(int c) {
    timeval limit{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string req = read_request_head(c);
    auto sp = req.find(' ');
    std::string path =
        sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    Handler h;
    {
      std::lock_guard lock(mu_);
      seen_[path].push_back(req.substr(0, req.find("\r\n\r\n")));
      if (auto it = routes_.find(path); it != routes_.end()) h = it->second;
    }
    Conn conn(c, stop_);
    if (h)
      h(conn, req);
    else
      conn.write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  std::string host_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::map<std::string, std::vector<std::string>> seen_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace zindo::testing
