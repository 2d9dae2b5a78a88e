// A squad member's chat: posting a message and the live preview of the text
// an agent is still writing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_fwd.h"

namespace pelk {

class Hub;

/// Stores `body` (a ChatMessage object) as a new message of the member and
/// sends "msg" with the body plus "id" and "ts". Returns the row id, or 0 when
/// the store refused the row (the event still goes out, with "id" 0).
/// REQUIRES: db lock NOT held.
int64_t post_message(Hub& hub, const std::string& member_id, Json body);

/// With a text, appends it to the member's stream buffer and sends "stream"
/// with the whole buffer at most once per 50 ms, scheduling one delayed flush
/// for text held back; with no text, empties the buffer (sending "stream" with
/// "" when it held anything). Does nothing for a member without a Session.
/// REQUIRES: sessions lock NOT held.
void stream_text(Hub& hub, const std::string& member_id, const std::optional<std::string>& text);

/// The delayed flush started by stream_text: sends the buffer when it still
/// holds text and clears the flush-pending flag. REQUIRES: sessions lock NOT held.
void flush_stream(Hub& hub, const std::string& member_id);

}  // namespace pelk
