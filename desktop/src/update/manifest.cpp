/*
 * Reads the release manifest's JSON and turns its RFC 3339 publication date into the form shown to
 * the user. parse_manifest requires a version that parse_semver accepts and a non-empty url and
 * signature for the requested platform, while notes and the date stay optional.
 * format_release_date checks the date character by character at fixed positions, using the digits
 * helper.
 */
#include "update/manifest.h"

#include <cstdio>

#include "base/json.h"
#include "update/semver.h"

namespace pelk::update {
namespace {

// Reads exactly n decimal digits starting at s[at] into out; false when the text is too short or
// any of them isn't a digit. "2025" gives 2025.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text, std::string_view platform) {
  auto j = parse_json(text);
  if (!j || !j->is_object()) return Error("The update manifest isn't valid JSON.");
  Manifest m;
  auto version = json_string(*j, "version");
  if (!version || !parse_semver(*version)) return Error("The update manifest has no valid version.");
  m.version = *version;
  m.notes = json_string(*j, "notes");
  m.pub_date = json_string(*j, "pub_date");
  auto platforms = j->find("platforms");
  if (platforms == j->end() || !platforms->is_object()) return Error("The update manifest names no platforms.");
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object())
    return Error("The update manifest has no release for " + std::string(platform) + ".");
  auto url = json_string(*entry, "url");
  auto sig = json_string(*entry, "signature");
  if (!url || url->empty() || !sig || sig->empty())
    return Error("The update manifest's release has no url or signature.");
  m.url = *url;
  m.signature = *sig;
  return m;
}

std::optional<std::string> format_release_date(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The year is read before the size check, and digits guards short input itself, so no index
  // below 19 goes past the end.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  // Second 60 is allowed for a leap second; the day isn't checked against the month, so "02-31"
  // passes.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  size_t i = 19;
  std::string frac;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') frac.push_back(s[i++]);
    if (frac.empty()) return std::nullopt;
  }
  // Pads the fraction to nine digits, then trims trailing zeros while keeping one: ".5" gives "5",
  // no fraction gives "0", ".1230" gives "123"; digits past the ninth are cut.
  frac.resize(9, '0');
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  char sign = '+';
  int oh = 0, om = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    sign = s[i];
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
      return std::nullopt;
    // "-00:00" is shown as "+00:00".
    if (oh == 0 && om == 0) sign = '+';
    i += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the offset rejects the date.
  if (i != s.size()) return std::nullopt;
  char buf[96];
  // The hour isn't zero-padded: "2025-03-01T09:05:00Z" gives "2025-03-01 9:05:00.0 +00:00:00".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %d:%02d:%02d.%s %c%02d:%02d:00", year, month, day, hour, minute,
                second, frac.c_str(), sign, oh, om);
  return std::string(buf);
}

}  // namespace pelk::update
