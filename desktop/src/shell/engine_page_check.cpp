/*
 * Probes the engine's "/" over a loopback TCP connection with a hand-written HTTP/1.0 request.
 * Only the answer's first line is read, and parse_status_line turns it into a code and a reason.
 * The supervisor treats codes of 400 and above as failures. page_failure_text and
 * page_failure_line then turn such a status into the boot page's text and a single standard-error
 * line.
 */
#include "shell/engine_page_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "base/process.h"
#include "base/text.h"

namespace pelk {

// "HTTP/1.1 404 Not Found": sp is 8, code "404", and line[12] is a space, so the reason is "Not
// Found". "HTTP/1.1 200" gives 200 with an empty reason. "HTTP/1.1 20" is too short.
std::optional<HttpStatus> parse_status_line(const std::string& line) {
  // "HTTP/<version> <3 digits>[ <reason>]"
  if (line.rfind("HTTP/", 0) != 0) return std::nullopt;
  size_t sp = line.find(' ');
  if (sp == std::string::npos || line.size() < sp + 4) return std::nullopt;
  std::string code = line.substr(sp + 1, 3);
  if (code.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  // The code must be exactly three digits: "HTTP/1.1 2000" fails because line[12] is '0'.
  if (line.size() > sp + 4 && line[sp + 4] != ' ') return std::nullopt;
  HttpStatus s;
  s.code = std::stoi(code);
  if (line.size() > sp + 5) s.reason = std::string(trim(line.substr(sp + 5)));
  return s;
}

int connect_loopback(uint16_t port, int64_t timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (timeout_ms > 0) {
    // 1500 ms becomes 1 s and 500000 µs. Failed setsockopt calls are ignored, leaving the socket
    // without that bound.
    timeval tv{static_cast<time_t>(timeout_ms / 1000), static_cast<suseconds_t>((timeout_ms % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A failed write or empty read leaves line without a newline, so the result is none. Reading stops
// at the first newline, at 4096 bytes, at end of stream or on an error, and retries on EINTR.
std::optional<HttpStatus> engine_page_status(uint16_t port, int64_t timeout_ms) {
  int fd = connect_loopback(port, timeout_ms);
  if (fd < 0) return std::nullopt;
  std::string line;
  std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  if (write_all(fd, request)) {
    char buf[512];
    while (line.find('\n') == std::string::npos && line.size() < 4096) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  size_t nl = line.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  line.resize(nl);
  // A CRLF line ending loses its CR here before parsing.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return parse_status_line(line);
}

namespace {

// What the engine's answer at "/" says about the web interface.
std::string page_failure_sentence(const HttpStatus& status, bool ui_exists) {
  // Code 404 with reason "Not Found" gives "404 Not Found"; with an empty reason, just "404".
  std::string answered = std::to_string(status.code) + (status.reason.empty() ? "" : " " + status.reason);
  return ui_exists ? "The engine answered " + answered + " where its web interface should be."
                   : "The engine has no web interface to show: its folder isn't there, so it answered " + answered +
                         ".";
}

std::string page_failure_folder(const std::string& ui) {
  return "PELK looks for the web interface in the folder \"ui\" beside the program: " + ui;
}

}  // namespace

// The boot page's text separates the sentence, the folder and the advice with blank lines; the
// one-line form below joins the first two with a space.
std::string page_failure_text(const HttpStatus& status, const std::string& ui, bool ui_exists) {
  return page_failure_sentence(status, ui_exists) + "\n\n" + page_failure_folder(ui) +
         "\n\nPut it there and try again, or open the log to see more.";
}

std::string page_failure_line(const HttpStatus& status, const std::string& ui, bool ui_exists) {
  return page_failure_sentence(status, ui_exists) + " " + page_failure_folder(ui);
}

}  // namespace pelk
