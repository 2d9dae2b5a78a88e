// The commander's answers to a bell: the words the web interface sends and
// the waiting tool call is given.
#pragma once

#include <optional>
#include <string_view>

namespace pelk {

/// Always: allow, and keep the offered grant for the member; Grant: allow
/// this call only; Deny: refuse it.
enum class BellAnswer { Always, Grant, Deny };

/// "always", "grant" or "deny", exactly (case-sensitive); none for any other text.
std::optional<BellAnswer> parse_bell_answer(std::string_view word);

/// The word an answer is sent as: "always", "grant" or "deny".
std::string_view bell_answer_word(BellAnswer answer);

}  // namespace pelk
