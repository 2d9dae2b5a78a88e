/*
 * Asks a local model server on the loopback address for its models, using a plain HTTP/1.0 GET,
 * and reads their names from the JSON answer. The connect waits at most kConnectMs, each receive
 * at most kSilenceMs, and the whole read about kReadMs and kMaxBuffer bytes. Any failure along the
 * way gives none, while a server that answers with an empty list gives an empty vector.
 */
#include "detect/local_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/clock.h"
#include "base/json.h"
#include "base/lossy_utf8.h"
#include "base/text.h"

namespace pelk {
namespace {

constexpr int kConnectMs = 300;
constexpr int kSilenceMs = 500;
constexpr int kReadMs = 2000;
constexpr size_t kMaxBuffer = 2000000;
constexpr size_t kMaxNames = 50;
constexpr size_t kMaxNameChars = 60;

// Owns the descriptor and closes it when it goes away; a negative descriptor from a failed
// socket() is not closed.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Connects to 127.0.0.1:port without blocking longer than kConnectMs.
bool connect_loopback(int fd, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is non-blocking only for the connect, so that poll can bound the wait; the original
  // flags are put back at the end.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return false;
    int64_t deadline = steady_ms() + kConnectMs;
    for (;;) {
      int left = static_cast<int>(deadline - steady_ms());
      if (left <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      // poll gets only the time that is left, and after EINTR the remainder is worked out again.
      int r = ::poll(&p, 1, left);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Once the socket is writable, SO_ERROR holds the outcome of the connect.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  return ::fcntl(fd, F_SETFL, flags) == 0;  // blocking again, for the receive time-out
}

bool send_all(int fd, const std::string& s) {
  size_t sent = 0;
  while (sent < s.size()) {
    // MSG_NOSIGNAL makes a closed peer give an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string read_answer(int fd) {
  std::string buf;
  int64_t deadline = steady_ms() + kReadMs;
  char chunk[8192];
  // The deadline and the size are checked only between receives, so a read can end up to
  // kSilenceMs after kReadMs, and the buffer can pass kMaxBuffer by one chunk.
  while (steady_ms() < deadline && buf.size() < kMaxBuffer) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed, failed, or silent for kSilenceMs
    buf.append(chunk, static_cast<size_t>(n));
  }
  return buf;
}

}  // namespace

// Each entry gives a name, a port, the path to ask, the key of the list and the key of each name.
std::vector<LocalServer> local_servers() {
  return {
      {"Ollama", 11434, "/api/tags", "models", "name"},
      {"LM Studio", 1234, "/v1/models", "data", "id"},
  };
}

std::optional<std::vector<std::string>> probe_local_server(int port, const std::string& path,
                                                           const std::string& list_key,
                                                           const std::string& name_key) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0 || !connect_loopback(s.fd(), port)) return std::nullopt;
  // {0, 500000} microseconds is kSilenceMs, 500 ms, per receive.
  timeval tv{0, kSilenceMs * 1000};
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::nullopt;
  // Connection: close makes the server end the answer by closing, which ends read_answer.
  if (!send_all(s.fd(), "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
    return std::nullopt;
  std::string text = lossy_utf8(read_answer(s.fd()));
  // The headers end at the first blank line; the body after it is parsed whatever the status.
  size_t gap = text.find("\r\n\r\n");
  if (gap == std::string::npos) return std::nullopt;
  auto body = parse_json(std::string_view(text).substr(gap + 4));
  if (!body || !body->is_object()) return std::nullopt;
  auto list = body->find(list_key);
  if (list == body->end() || !list->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& e : *list) {
    // At most 50 names are kept, each cut to 60; entries without a string name are skipped and do
    // not count toward the 50.
    if (names.size() >= kMaxNames) break;
    if (auto n = json_string(e, name_key.c_str())) names.push_back(first_chars(*n, kMaxNameChars));
  }
  return names;
}

}  // namespace pelk
