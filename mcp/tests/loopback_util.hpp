// Stand-ins for a graph engine that is not there: a loopback port with nothing listening on
// it, and a listener that accepts every connection and never says a word.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zindo::mcp::testing {

// A socket bound to a free loopback port; returns its descriptor and sets `port`.
inline int bind_loopback(int& port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

inline int closed_port() {
  int port = 0;
  close(bind_loopback(port));
  return port;
}

class SilentServer {
 public:
  SilentServer() {
    fd_ = bind_loopback(port_);
    listen(fd_, 128);
    thread_ = std::thread([this] {
      for (int c; !stop_ && (c = accept(fd_, nullptr, nullptr)) >= 0;) held_.push_back(c);
    });
  }
  ~SilentServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : held_) close(c);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

// A graph URL on `port` of the loopback interface.
inline std::string loopback_url(int port) {
  return "postgres://u:p@127.0.0.1:" + std::to_string(port) + "/db";
}

}  // namespace zindo::mcp::testing
