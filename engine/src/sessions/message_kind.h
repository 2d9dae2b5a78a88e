// Who a message to a member comes from; its word goes into the chat as "kind".
#pragma once

#include <string_view>

namespace pelk {

/// The commander's own chat ("me"), a todo handed out by the board ("job"),
/// or an order or report from another member ("bottle").
enum class MessageKind { me, job, bottle };

/// The kind's word, as stored in the chat and sent.
constexpr std::string_view kind_word(MessageKind kind) {
  switch (kind) {
    case MessageKind::me: return "me";
    case MessageKind::job: return "job";
    case MessageKind::bottle: return "bottle";
  }
  return "me";
}

}  // namespace pelk
