// A small HTTP/1.1 client over a loopback socket for tests. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "wait_until.h"

namespace pelk::test {

/// A connected TCP socket to 127.0.0.1, closed on destruction; -1 on failure.
class Socket {
 public:
  /// Connects to 127.0.0.1:port; `rcvbuf` > 0 shrinks the receive buffer first.
  /// `timeout_ms` > 0 bounds the connect and each send (a full listen queue
  /// would otherwise hold the connect for minutes).
  explicit Socket(uint16_t port, int rcvbuf = 0, int timeout_ms = 0) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (timeout_ms > 0) {
      timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

  bool send_all(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  /// Reads what arrives within `timeout_ms` into `buf`; false on timeout, 0 on end of stream.
  /// Returns the number of bytes read, 0 at the end of the stream, -1 on timeout or error.
  ssize_t read_some(std::string& buf, int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r <= 0) return -1;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) buf.append(tmp, static_cast<size_t>(n));
    return n;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

/// One HTTP reply. status 0 means no reply was read.
struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

/// Reads one reply from `s` (Content-Length bodies, or to the end of the stream).
/// `buf` keeps bytes that arrived past it. A HEAD reply has no body.
inline HttpReply read_reply(Socket& s, std::string& buf, bool head = false, int timeout_ms = kEventWaitMs) {
  HttpReply rep;
  int64_t end = steady_ms() + timeout_ms;
  size_t hdr_end;
  while ((hdr_end = buf.find("\r\n\r\n")) == std::string::npos) {
    int left = static_cast<int>(end - steady_ms());
    if (left <= 0 || s.read_some(buf, left) <= 0) return rep;
  }
  std::string head_text = buf.substr(0, hdr_end);
  buf.erase(0, hdr_end + 4);
  size_t line_end = head_text.find("\r\n");
  std::string status_line = head_text.substr(0, line_end);
  if (status_line.size() < 12) return rep;
  rep.status = std::stoi(status_line.substr(9, 3));
  size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    size_t e = head_text.find("\r\n", pos);
    if (e == std::string::npos) e = head_text.size();
    std::string line = head_text.substr(pos, e - pos);
    pos = e + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value(trim(std::string_view(line).substr(colon + 1)));
    rep.headers[ascii_lower(line.substr(0, colon))] = value;
  }
  bool no_body = head || rep.status / 100 == 1 || rep.status == 204 || rep.status == 304;
  if (no_body) return rep;
  if (rep.headers.count("content-length")) {
    size_t n = std::stoull(rep.headers["content-length"]);
    while (buf.size() < n) {
      int left = static_cast<int>(end - steady_ms());
      if (left <= 0 || s.read_some(buf, left) <= 0) break;
    }
    rep.body = buf.substr(0, n);
    buf.erase(0, std::min(n, buf.size()));
  } else {
    for (;;) {
      int left = static_cast<int>(end - steady_ms());
      if (left <= 0 || s.read_some(buf, left) <= 0) break;
    }
    rep.body = std::move(buf);
    buf.clear();
  }
  return rep;
}

/// The Host field of a request to the engine on 127.0.0.1:port.
inline std::string host_field(uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

/// The text of one request to 127.0.0.1:port; Content-Length is added when there is a body.
inline std::string request_text(uint16_t port, const std::string& method, const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::string& body = "", bool keep_alive = false) {
  std::string r = method + " " + target + " HTTP/1.1\r\n" + host_field(port);
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!keep_alive) r += "Connection: close\r\n";
  r += "\r\n" + body;
  return r;
}

/// One request on a new connection to 127.0.0.1:port.
inline HttpReply http_request(uint16_t port, const std::string& method, const std::string& target,
                              const std::vector<std::pair<std::string, std::string>>& headers = {},
                              const std::string& body = "") {
  Socket s(port);
  if (!s.ok() || !s.send_all(request_text(port, method, target, headers, body))) return {};
  std::string buf;
  return read_reply(s, buf, method == "HEAD");
}

/// The header pair that signs a request in with `token`.
inline std::pair<std::string, std::string> bearer(const std::string& token) {
  return {"Authorization", "Bearer " + token};
}

/// POST /api/<command> with a JSON body, signed in with `token`.
inline HttpReply api(uint16_t port, const std::string& token, const std::string& command,
                     const std::string& json_body = "") {
  std::vector<std::pair<std::string, std::string>> h = {bearer(token)};
  if (!json_body.empty()) h.push_back({"Content-Type", "application/json"});
  return http_request(port, "POST", "/api/" + command, h, json_body);
}

/// Waits until the engine's start-up scan for agent tools has finished, so
/// that its "detect" event and state change are behind a test.
inline bool wait_start_scan(uint16_t port, const std::string& token) {
  return wait_until([&] {
    auto state = parse_json(api(port, token, "state").body);
    return state && state->is_object() && !(*state)["detect"].is_null();
  }, kEventWaitMs, 50);
}

/// A connection that carries several requests one after the other.
class HttpConnection {
 public:
  explicit HttpConnection(uint16_t port) : s_(port) {}
  bool ok() const { return s_.ok(); }
  HttpReply request(const std::string& method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                    const std::string& body = "") {
    if (!s_.send_all(request_text(s_.port(), method, target, headers, body, true))) return {};
    return read_reply(s_, buf_, method == "HEAD");
  }

 private:
  Socket s_;
  std::string buf_;
};

}  // namespace pelk::test
