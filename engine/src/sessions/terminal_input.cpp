#include "sessions/terminal_input.h"

namespace pelk {

Status type_into_terminal(Hub&, const CrewMember& member, const std::string&) {
  return Error(member.name + " runs in a terminal, and terminals can't be opened yet.");
}

}  // namespace pelk
