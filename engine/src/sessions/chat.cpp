/*
 * Posts chat messages and throttles the stream of partial agent text. post_message stores a
 * message and emits it with its id and time. stream_text adds text to the session's buffer and
 * emits the whole buffer at most once per 50 ms, scheduling one delayed flush_stream when text
 * arrives too soon. Session fields change only inside sessions.with, and events go out after it
 * returns.
 */
#include "sessions/chat.h"

#include <chrono>

#include "base/clock.h"
#include "base/json.h"
#include "db/db.h"
#include "hub/hub.h"
#include "hub/run_later.h"
#include "hub/session_table.h"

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
    // A failed insert leaves id 0, and the message is still emitted.
    if (r) id = *r;
  }
  body["id"] = id;
  body["ts"] = static_cast<int64_t>(unix_now());
  hub.emit(Event::msg, Json{{"crew_id", member_id}, {"msg", std::move(body)}});
  return id;
}

void stream_text(Hub& hub, const std::string& member_id, const std::optional<std::string>& text) {
  enum class Next { kNothing, kSchedule, kSend };
  std::string copy;
  Next next = hub.sessions.with(member_id, [&](Session* found) {
    if (!found) return Next::kNothing;
    Session& s = *found;
    if (!text) {
      // A null text ends the stream: the buffer is cleared and one event with empty text is sent.
      // Resetting last_flush makes the next text go out at once.
      if (s.stream_buf.empty()) return Next::kNothing;
      s.stream_buf.clear();
      s.last_flush.reset();
      return Next::kSend;
    }
    s.stream_buf += *text;
    auto now = std::chrono::steady_clock::now();
    // Example: text 20 ms after a send is buffered and one flush is scheduled 60 ms later. More
    // text before then only grows the buffer.
    if (s.last_flush && (now < *s.last_flush || now - *s.last_flush < kStreamGap)) {
      if (s.flush_pending) return Next::kNothing;
      s.flush_pending = true;
      return Next::kSchedule;
    }
    s.last_flush = now;
    // The whole buffer is sent, not just the new text, so each event carries all the text so far.
    copy = s.stream_buf;
    return Next::kSend;
  });
  if (next == Next::kNothing) return;
  if (next == Next::kSchedule) {
    auto self = hub.shared_from_this();
    run_later(self, kFlushDelay, [self, member_id] { flush_stream(*self, member_id); });
    return;
  }
  hub.emit(Event::stream, stream_event(member_id, std::move(copy)));
}

void flush_stream(Hub& hub, const std::string& member_id) {
  std::optional<std::string> copy = hub.sessions.with(member_id, [](Session* s) -> std::optional<std::string> {
    if (!s) return std::nullopt;
    // The flag is cleared first, so text arriving after this flush can schedule another one.
    s->flush_pending = false;
    if (s->stream_buf.empty()) return std::nullopt;
    s->last_flush = std::chrono::steady_clock::now();
    return s->stream_buf;
  });
  if (copy) hub.emit(Event::stream, stream_event(member_id, std::move(*copy)));
}

}  // namespace pelk
