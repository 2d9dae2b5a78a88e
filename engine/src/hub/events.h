// The kinds of event the engine sends on its broadcast, each with the text
// that goes out as the event's "type". A new kind is one line here.
#pragma once

#include <string_view>

namespace pelk {

/// The kind of an event; its name is the "type" text the clients see.
class EventKind {
 public:
  explicit constexpr EventKind(std::string_view name) : name_(name) {}
  /// The text sent as the event's "type".
  constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

/// Every kind the engine sends.
struct Event {
  static constexpr EventKind settings{"settings"};
  static constexpr EventKind islands{"islands"};
  static constexpr EventKind crew{"crew"};
  static constexpr EventKind crew_gone{"crew_gone"};
  static constexpr EventKind tasks{"tasks"};
  static constexpr EventKind log{"log"};
  static constexpr EventKind needs{"needs"};
  static constexpr EventKind msg{"msg"};
  static constexpr EventKind msg_update{"msg_update"};
  static constexpr EventKind stream{"stream"};
  static constexpr EventKind spent{"spent"};
  static constexpr EventKind toast{"toast"};
  static constexpr EventKind detect{"detect"};
  static constexpr EventKind pty{"pty"};
  static constexpr EventKind pty_end{"pty_end"};
};

}  // namespace pelk
