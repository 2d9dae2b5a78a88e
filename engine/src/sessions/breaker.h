// The breaker: a member that keeps making the same failing tool call is put
// in the net until the commander releases or stops it.
#pragma once

#include <string>
#include <string_view>

namespace pelk {

class Hub;

/// The tool's name, ':' and the error in lower case with every run of digits
/// as one '#', white space folded (at most 400 characters of the error read).
std::string failure_signature(std::string_view tool, std::string_view error);

/// Puts the member in the net: a "breaker" need, a chat message quoting the
/// best-matching mistake from the mission log, and the status "held".
/// REQUIRES: no hub lock held.
void breaker_hit(Hub& hub, const std::string& member_id, const std::string& tool, const std::string& error);

}  // namespace pelk
