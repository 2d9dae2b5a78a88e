/*
 * Lets a short-lived agent-side process talk to the engine over one TCP connection.
 * parse_sock_addr turns PELK_SOCK's "tcp:" text into a socket address, accepting only loopback
 * hosts. radio_send writes one JSON line there and reads back up to the first newline, and
 * send_to_engine ties it to the environment. hook_client and radio_client build the request from
 * standard input or the given words plus agent_identity, then turn the reply, or its absence, into
 * printed output and an exit code.
 */
#include "main/agent_client.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"

namespace pelk {
namespace {

// The engine writes the socket's port plainly: one to five digits, not 0.
bool parse_sock_port(std::string_view s, uint16_t& port) {
  // A leading '+' or more than five characters is refused before parse_port sees the text, so
  // "007799" fails although its value fits.
  if (s.size() > 5 || (!s.empty() && s[0] == '+')) return false;
  std::optional<uint16_t> p = parse_port(s);
  if (!p || *p == 0) return false;
  port = *p;
  return true;
}

}  // namespace

std::optional<SockAddr> parse_sock_addr(std::string_view text) {
  text = trim(text);
  // rfind at position 0 is a prefix test: "tcp:" must start the trimmed text.
  if (text.rfind("tcp:", 0) != 0) return std::nullopt;
  text.remove_prefix(4);
  SockAddr out;
  // Bracketed IPv6, e.g. "[::1]:7799": the ']' must be followed directly by ':' and at least one
  // more character.
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string host(text.substr(1, close - 1));
    uint16_t port;
    if (!parse_sock_port(text.substr(close + 2), port)) return std::nullopt;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) return std::nullopt;
    // Only ::1 passes; any other valid IPv6 address gives none.
    if (!IN6_IS_ADDR_LOOPBACK(&a.sin6_addr)) return std::nullopt;
    a.sin6_port = htons(port);
    // The address goes into sockaddr_storage with its own length, so connect later gets the right
    // size for either family.
    std::memcpy(&out.addr, &a, sizeof a);
    out.len = sizeof a;
    return out;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  uint16_t port;
  if (!parse_sock_port(text.substr(colon + 1), port)) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return std::nullopt;
  if ((ntohl(a.sin_addr.s_addr) >> 24) != 127) return std::nullopt;
  a.sin_port = htons(port);
  std::memcpy(&out.addr, &a, sizeof a);
  out.len = sizeof a;
  return out;
}

std::pair<std::string, std::string> agent_identity() { return {utf8_env("PELK_AGENT").value_or(""), utf8_env("PELK_TOKEN").value_or("")}; }

std::optional<Json> radio_send(std::string_view sock, const Json& request) {
  auto addr = parse_sock_addr(sock);
  if (!addr) return std::nullopt;
  // The text is ready before the connection opens: the engine lets go of a
  // connection that sends nothing for a few seconds, and a large event takes
  // a while to write out.
  const std::string text = dump_json(request) + "\n";
  int fd = ::socket(addr->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // No time limit: a bell can keep the engine deciding for minutes.
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr->addr), addr->len);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 || !write_all(fd, text)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string line;
  char buf[8192];
  bool done = false;
  // Reading stops at the first newline or at end of stream; bytes after the newline in the same
  // chunk are dropped, and a reply cut off without a newline is still parsed.
  while (!done) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    auto nl = chunk.find('\n');
    if (nl != std::string_view::npos) {
      chunk = chunk.substr(0, nl + 1);
      done = true;
    }
    line.append(chunk);
  }
  ::close(fd);
  // A reply that is not UTF-8 or not JSON counts as no reply.
  if (!valid_utf8(line)) return std::nullopt;
  auto j = parse_json(line);
  if (!j) return std::nullopt;
  return j;
}

std::optional<Json> send_to_engine(const Json& request) {
  auto sock = utf8_env("PELK_SOCK");
  if (!sock) return std::nullopt;
  return radio_send(*sock, request);
}

std::string hook_output(bool allow, const std::string& reason) {
  Json specific = {{"hookEventName", "PreToolUse"}, {"permissionDecision", allow ? "allow" : "deny"}};
  // The reason is sent only with a deny.
  if (!allow) specific["permissionDecisionReason"] = reason;
  return dump_json(Json{{"hookSpecificOutput", specific}}) + "\n";
}

int hook_client() {
  std::string input;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(buf, static_cast<size_t>(n));
  }
  // Input that is not valid UTF-8 is discarded rather than sent.
  if (!valid_utf8(input)) input.clear();
  auto [agent, token] = agent_identity();
  bool allow = false;
  // Deny with the no-engine text stays the decision when the input does not parse or no reply
  // comes.
  std::string reason(kHookNoEngine);
  if (auto event = parse_json(input)) {
    Json req = {{"agent", agent}, {"event", *event}, {"op", "hook"}, {"token", token}};
    if (auto reply = send_to_engine(req)) {
      // Only an object whose "allow" is exactly true allows. Once a reply exists, its "reason"
      // replaces the default text, or is empty when absent.
      allow = reply->is_object() && reply->contains("allow") && (*reply)["allow"] == true;
      reason = json_string(*reply, "reason").value_or("");
    }
  }
  // Plain writes: no stream objects to build in a program that lives for one call.
  (void)write_all(STDOUT_FILENO, hook_output(allow, reason));
  // The exit code is 0 either way; the decision travels in the printed line.
  return 0;
}

int radio_client(const std::vector<std::string>& words) {
  auto [agent, token] = agent_identity();
  Json args = Json::array();
  for (auto& w : words) args.push_back(w);
  Json req = {{"agent", agent}, {"args", args}, {"op", "cli"}, {"token", token}};
  auto reply = send_to_engine(req);
  if (!reply) {
    (void)write_all(STDERR_FILENO, std::string(kRadioNoEngine));
    return 1;
  }
  // The reply's text is printed whether or not "ok" is exactly true; only the exit code tells the
  // two apart.
  bool ok = reply->is_object() && reply->contains("ok") && (*reply)["ok"] == true;
  (void)write_all(STDOUT_FILENO, json_string(*reply, "text").value_or("") + "\n");
  return ok ? 0 : 1;
}

}  // namespace pelk
