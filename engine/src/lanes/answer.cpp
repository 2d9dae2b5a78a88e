/*
 * Converts bell answers to and from the exact lowercase words "always", "grant" and "deny", with
 * no match for any other word.
 */
#include "lanes/answer.h"

namespace pelk {

std::optional<BellAnswer> parse_bell_answer(std::string_view word) {
  if (word == "always") return BellAnswer::Always;
  if (word == "grant") return BellAnswer::Grant;
  if (word == "deny") return BellAnswer::Deny;
  return std::nullopt;
}

std::string_view bell_answer_word(BellAnswer answer) {
  switch (answer) {
    case BellAnswer::Always: return "always";
    case BellAnswer::Grant: return "grant";
    // Deny breaks out of the switch, so the return below also gives "deny" for any value not named
    // by a case.
    case BellAnswer::Deny: break;
  }
  return "deny";
}

}  // namespace pelk
