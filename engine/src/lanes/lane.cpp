/*
 * Maps lanes to and from the words stored in crew.lane. parse_lane upper-cases first, so "read"
 * gives Look, while lane_word compares exactly, so "read" is shown as "full".
 */
#include "lanes/lane.h"

#include "base/text.h"

namespace pelk {

std::optional<Lane> parse_lane(std::string_view stored) {
  std::string word = ascii_upper(stored);
  if (word == "READ") return Lane::Look;
  if (word == "WRITE") return Lane::Edit;
  if (word == "HOST") return Lane::Full;
  return std::nullopt;
}

std::string_view lane_stored_word(Lane lane) {
  switch (lane) {
    case Lane::Look:
      return "READ";
    case Lane::Edit:
      return "WRITE";
    case Lane::Full:
      break;
  }
  return "HOST";
}

std::string_view lane_word(std::string_view stored) {
  if (stored == "READ") return "look";
  if (stored == "WRITE") return "edit";
  return "full";
}

}  // namespace pelk
