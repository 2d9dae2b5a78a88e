/*
 * Builds the settings object of the web interface from the stored text settings, with a strict
 * reader for the stored budget number. settings_json reads the machine's sandbox state first, then
 * takes the db lock and hands both values to settings_json_locked. Callers that already hold the
 * lock call settings_json_locked directly. Unset or unreadable settings fall back to fixed values
 * instead of failing, so building the object never fails.
 */
#include "commands/settings_view.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "base/version.h"
#include "hub/hub.h"
#include "workspaces/sandbox.h"

namespace pelk {

namespace {

// Used when "budget" is unset or does not read as a number. A stored inf or nan gives null
// instead.
constexpr double kDefaultBudget = 18;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when `t` is [digits][.digits][(e|E)[+|-]digits] with at least one
// mantissa digit.
bool is_decimal(std::string_view t) {
  // Example: ".5" and "3e2" pass, while "." and "1e" fail. " 1" also fails, because nothing skips
  // white space.
  size_t i = 0, digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == t.size();
}

// Only the exact text "1" counts as on, so unset, "true" and "01" are all off.
bool flag_on(Db& db, const char* key) { return db.get_setting(key) == std::optional<std::string>("1"); }

}  // namespace

std::optional<double> read_float_text(std::string_view text) {
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  std::string word = ascii_lower(t);
  // The word is compared in lowercase, so "-INF" gives negative infinity. For "nan" the sign is
  // read but ignored.
  if (word == "inf" || word == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (word == "nan") return std::nan("");
  if (!is_decimal(t)) return std::nullopt;
  // Validated above, so strtod reads all of it; too large a number gives infinity.
  double v = std::strtod(std::string(t).c_str(), nullptr);
  return negative ? -v : v;
}

Json settings_json_locked(Db& db, bool sandbox_usable, const std::string& sandbox_reason) {
  Json v = Json::object();
  v["ship"] = db.get_setting("ship").value_or("");
  Json budget = kDefaultBudget;
  if (auto text = db.get_setting("budget")) {
    if (auto n = read_float_text(*text)) budget = std::isfinite(*n) ? Json(*n) : Json(nullptr);
  }
  v["budget"] = std::move(budget);
  v["breaker"] = flag_on(db, "breaker");
  v["hard_stop"] = flag_on(db, "hard_stop");
  v["quote_log"] = flag_on(db, "quote_log");
  // The sandbox is on unless the setting is exactly "off", which includes when it is unset.
  v["sandbox"] = db.get_setting("sandbox") != std::optional<std::string>("off");
  v["sandbox_ok"] = sandbox_usable;
  // Why agents run unsandboxed on this machine ("bwrap isn't installed", ...);
  // empty when the sandbox can be used.
  v["sandbox_why"] = sandbox_reason;
  v["version"] = engine_version();
  return v;
}

Json settings_json(Hub& hub) {
  // Read before the lock, as the header requires, so the bwrap run of the first read does not
  // happen under the db lock.
  const bool usable = sandbox_ok();
  const std::string reason = sandbox_why();
  auto db = hub.lock_db();
  return settings_json_locked(*db, usable, reason);
}

}  // namespace pelk
