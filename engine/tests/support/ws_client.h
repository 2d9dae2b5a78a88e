// A small WebSocket client (RFC 6455) over a loopback socket for tests. Header-only.
#pragma once

#include <optional>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "base/random.h"
#include "http_client.h"

namespace pelk::test {

/// One message read from the server.
struct WsMessage {
  int opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string payload;
  int frames = 0;  // how many frames carried it
};

class WsClient {
 public:
  /// Connects and sends the upgrade request for `target` with `headers`.
  /// `rcvbuf` > 0 shrinks the socket's receive buffer (to make it fall behind).
  WsClient(uint16_t port, const std::string& target,
           std::vector<std::pair<std::string, std::string>> headers = {}, int rcvbuf = 0)
      : s_(port, rcvbuf) {
    if (!s_.ok()) return;
    headers.push_back({"Connection", "Upgrade"});
    headers.push_back({"Upgrade", "websocket"});
    headers.push_back({"Sec-WebSocket-Version", "13"});
    headers.push_back({"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="});
    s_.send_all(request_text(port, "GET", target, headers, "", true));
    reply_ = read_reply(s_, buf_);
  }

  /// The handshake's reply (101 when upgraded).
  const HttpReply& handshake() const { return reply_; }
  bool open() const { return reply_.status == 101; }

  /// Sends one masked frame.
  bool send_frame(int opcode, const std::string& payload) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    size_t n = payload.size();
    if (n < 126) {
      f.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n & 0xff));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff));
    }
    uint8_t mask[4];
    random_bytes(mask, 4);
    f.append(reinterpret_cast<char*>(mask), 4);
    for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return s_.send_all(f);
  }
  bool send_text(const std::string& t) { return send_frame(1, t); }
  /// Sends a close frame with status 1000.
  bool send_close() { return send_frame(8, std::string("\x03\xe8", 2)); }

  /// The next whole message (continuation frames joined); none on timeout or end of stream.
  std::optional<WsMessage> read(int timeout_ms = kEventWaitMs) {
    int64_t end = steady_ms() + timeout_ms;
    WsMessage m;
    for (;;) {
      auto frame = read_frame(end);
      if (!frame) return std::nullopt;
      auto [fin, opcode, payload] = *frame;
      if (opcode >= 8) return WsMessage{opcode, payload, 1};  // control frames stand alone
      if (opcode != 0) m.opcode = opcode;
      m.payload += payload;
      ++m.frames;
      if (fin) return m;
    }
  }
  /// True when nothing arrives within `ms` milliseconds (and the stream is still open).
  bool quiet_for(int ms) {
    if (!buf_.empty()) return false;
    return s_.read_some(buf_, ms) < 0;
  }
  /// True when the server ends the connection (or sends close) within `timeout_ms`.
  bool closed_by_server(int timeout_ms = kEventWaitMs) {
    int64_t end = steady_ms() + timeout_ms;
    for (;;) {
      auto frame = read_frame(end);
      if (!frame) return eof_;
      if (std::get<1>(*frame) == 8) return true;
    }
  }

 private:
  // Reads one frame: fin, opcode, payload.
  std::optional<std::tuple<bool, int, std::string>> read_frame(int64_t end) {
    auto need = [&](size_t n) {
      while (buf_.size() < n) {
        int left = static_cast<int>(end - steady_ms());
        if (left <= 0) return false;
        ssize_t r = s_.read_some(buf_, left);
        if (r == 0) eof_ = true;
        if (r <= 0) return false;
      }
      return true;
    };
    if (!need(2)) return std::nullopt;
    auto b0 = static_cast<uint8_t>(buf_[0]), b1 = static_cast<uint8_t>(buf_[1]);
    uint64_t len = b1 & 0x7f;
    size_t hdr = 2;
    if (len == 126) {
      if (!need(4)) return std::nullopt;
      len = (static_cast<uint8_t>(buf_[2]) << 8) | static_cast<uint8_t>(buf_[3]);
      hdr = 4;
    } else if (len == 127) {
      if (!need(10)) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(buf_[2 + i]);
      hdr = 10;
    }
    if (!need(hdr + len)) return std::nullopt;
    std::string payload = buf_.substr(hdr, len);
    buf_.erase(0, hdr + len);
    return std::make_tuple((b0 & 0x80) != 0, b0 & 0x0f, std::move(payload));
  }

  Socket s_;
  std::string buf_;
  HttpReply reply_;
  bool eof_ = false;
};

}  // namespace pelk::test
