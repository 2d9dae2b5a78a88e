// The JSON forms of the commander's open needs, and dropping a member's needs.
#pragma once

#include <string>

#include "base/json.h"

namespace pelk {

class Hub;
struct Need;

/// {"always", "crew_id", "detail", "id", "kind", "title"}; "always" is the
/// offered grant in words, or null.
Json need_to_json(const Need& need);

/// Every open need, oldest first. REQUIRES: needs lock NOT held.
Json needs_json(Hub& hub);

/// Emits "needs" with the whole list, read and sent in one hold of the needs
/// lock. REQUIRES: needs lock NOT held.
void emit_needs(Hub& hub);

/// Answers the member's open bells with "deny", removes all of the member's
/// needs and emits "needs" (also when nothing was removed).
/// REQUIRES: needs lock NOT held.
void deny_bells(Hub& hub, const std::string& member_id);

}  // namespace pelk
