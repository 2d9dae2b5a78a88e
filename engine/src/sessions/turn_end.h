// The end of a working member's turn: its unfinished todos go back to 'wait'
// with its last word, it goes to rest, and free todos are handed out again.
#pragma once

#include <optional>
#include <string>

namespace pelk {

class Hub;

/// "It failed: ..." for a failed turn, else "Their last word: \"...\"", else
/// "They said nothing.".
std::string last_word(bool failed, const std::optional<std::string>& result, const std::string& last_text);

/// Hands the member's todos in 'doing' back with `word`, sets it idle at rest
/// and asks for a dispatch (hub/dispatcher.h). REQUIRES: no hub lock held.
void end_turn(Hub& hub, const std::string& member_id, const std::string& word);

}  // namespace pelk
