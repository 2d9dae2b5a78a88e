#include "sessions/chat.h"

#include <chrono>

#include "base/clock.h"
#include "hub/hub.h"
#include "hub/run_later.h"

namespace pelk {

namespace {

constexpr auto kStreamGap = std::chrono::milliseconds(50);
constexpr auto kFlushDelay = std::chrono::milliseconds(60);

Json stream_event(const std::string& member_id, std::string text) {
  return Json{{"id", member_id}, {"text", std::move(text)}};
}

}  // namespace

int64_t post_message(Hub& hub, const std::string& member_id, Json body) {
  int64_t id = 0;
  {
    auto db = hub.lock_db();
    auto r = db->add_message(member_id, body);
    if (r) id = *r;
  }
  body["id"] = id;
  body["ts"] = static_cast<int64_t>(unix_now());
  hub.emit("msg", Json{{"crew_id", member_id}, {"msg", std::move(body)}});
  return id;
}

void stream_text(Hub& hub, const std::string& member_id, const std::optional<std::string>& text) {
  std::string copy;
  bool schedule = false;
  {
    std::lock_guard<std::mutex> g(hub.sessions_mutex);
    auto it = hub.sessions.find(member_id);
    if (it == hub.sessions.end()) return;
    Session& s = it->second;
    if (!text) {
      if (s.stream_buf.empty()) return;
      s.stream_buf.clear();
      s.last_flush.reset();
    } else {
      s.stream_buf += *text;
      auto now = std::chrono::steady_clock::now();
      if (s.last_flush && (now < *s.last_flush || now - *s.last_flush < kStreamGap)) {
        if (s.flush_pending) return;
        s.flush_pending = true;
        schedule = true;
      } else {
        s.last_flush = now;
        copy = s.stream_buf;
      }
    }
  }
  if (schedule) {
    auto self = hub.shared_from_this();
    run_later(self, kFlushDelay, [self, member_id] { flush_stream(*self, member_id); });
    return;
  }
  hub.emit("stream", stream_event(member_id, std::move(copy)));
}

void flush_stream(Hub& hub, const std::string& member_id) {
  std::string copy;
  {
    std::lock_guard<std::mutex> g(hub.sessions_mutex);
    auto it = hub.sessions.find(member_id);
    if (it == hub.sessions.end()) return;
    Session& s = it->second;
    s.flush_pending = false;
    if (s.stream_buf.empty()) return;
    s.last_flush = std::chrono::steady_clock::now();
    copy = s.stream_buf;
  }
  hub.emit("stream", stream_event(member_id, std::move(copy)));
}

}  // namespace pelk
