// A fake local model server on 127.0.0.1 for the catalogue tests: it answers
// each connection with fixed bytes, optionally holding the line open after.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace pelk::testing {

class FakeServer {
 public:
  /// Serves `answer` to every connection; `hold_ms` keeps the connection open
  /// (silent) that long after the answer; `trickle_ms` sends it one byte at a time.
  explicit FakeServer(std::string answer, int hold_ms = 0, int trickle_ms = 0)
      : answer_(std::move(answer)), hold_ms_(hold_ms), trickle_ms_(trickle_ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard g(m_);
    return requests_;
  }

  /// A loopback port with nothing listening on it.
  static int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

 private:
  bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  void serve() {
    while (!stop_) {
      if (!wait_readable(fd_, 50)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[1024];
      // The whole request head, however slowly the client sends it.
      for (int64_t end = steady_ms() + 20000;
           req.find("\r\n\r\n") == std::string::npos && wait_readable(c, static_cast<int>(std::max<int64_t>(0, end - steady_ms())));) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard g(m_);
        requests_.push_back(req);
      }
      if (trickle_ms_ > 0) {
        for (size_t i = 0; i < answer_.size() && !stop_; ++i) {
          if (::send(c, &answer_[i], 1, MSG_NOSIGNAL) != 1) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(trickle_ms_));
        }
      } else {
        ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      }
      for (int waited = 0; waited < hold_ms_ && !stop_; waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::close(c);
    }
  }

  std::string answer_;
  int hold_ms_, trickle_ms_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

/// An HTTP answer with the given status line and body.
inline std::string http_answer(const std::string& body, const std::string& status = "200 OK") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\n\r\n" + body;
}

}  // namespace pelk::testing
