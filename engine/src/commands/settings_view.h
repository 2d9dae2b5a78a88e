// The settings object of the web interface (SettingsView).
#pragma once

#include <optional>
#include <string_view>

#include "base/json_fwd.h"
#include "db/db.h"

namespace pelk {

class Hub;

/// {"breaker", "budget", "hard_stop", "quote_log", "sandbox", "sandbox_ok",
/// "sandbox_why", "ship", "version"}. Never fails. REQUIRES: db lock NOT held.
Json settings_json(Hub& hub);

/// settings_json for a caller holding the db lock, with the machine's sandbox
/// state (sandbox_ok() and sandbox_why(), read before the lock is taken: the
/// first read runs bwrap). REQUIRES: db lock held.
Json settings_json_locked(Db& db, bool sandbox_usable, const std::string& sandbox_reason);

/// Reads a whole text as a floating-point number: decimal digits with an
/// optional sign, point and exponent, or inf / infinity / nan in any case with
/// an optional sign. None when the text does not read (white space included).
std::optional<double> read_float_text(std::string_view text);

}  // namespace pelk
