/*
 * Parses version strings into SemVer and orders two of them by semantic-version precedence.
 * parse_semver strips a leading "v" and any "+build" tail, splits off the pre-release after the
 * first "-", then reads three dot-separated numbers through parse_number. compare_semver compares
 * the three numbers first and then the pre-release identifiers one by one.
 */
#include "update/semver.h"

#include <charconv>

namespace pelk::update {
namespace {

bool parse_number(std::string_view s, unsigned long long& out) {
  // Empty parts and leading zeros such as "01" are refused, so "1.02.3" is not a version.
  // from_chars also fails on a number too large for unsigned long long, which makes the whole
  // version unparseable.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc();
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view t) {
  if (!t.empty() && t[0] == 'v') t.remove_prefix(1);
  if (auto plus = t.find('+'); plus != std::string_view::npos) t = t.substr(0, plus);
  std::string_view pre;
  // The first "-" starts the pre-release, so "1.2.3-rc-1" keeps "rc-1" as a single identifier. A
  // bare trailing "-" is refused.
  if (auto dash = t.find('-'); dash != std::string_view::npos) {
    pre = t.substr(dash + 1);
    t = t.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  SemVer v;
  unsigned long long* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = t.find('.');
    std::string_view part = i < 2 ? t.substr(0, dot) : t;
    if ((i < 2 && dot == std::string_view::npos) || !parse_number(part, *parts[i])) return std::nullopt;
    if (i < 2) t.remove_prefix(dot + 1);
  }
  // Empty identifiers are refused, so "1.2.3-a..b" and "1.2.3-a." both give none.
  while (!pre.empty()) {
    size_t dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    if (id.empty()) return std::nullopt;
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
    if (pre.empty()) return std::nullopt;
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A version without pre-release identifiers ranks above one with them.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // A longer run of digits ranks higher ("10" after "9"), and digit runs of equal length
      // compare character by character. A numeric identifier ranks below an alphanumeric one.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // When all shared identifiers are equal, the longer list ranks higher, so "1.0.0-a" orders
  // before "1.0.0-a.1".
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace pelk::update
