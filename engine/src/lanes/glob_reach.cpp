#include "lanes/glob_reach.h"

#include <algorithm>

namespace pelk {

namespace {

// Brace alternatives past this many, and the pattern is taken to reach the root.
constexpr size_t kMaxAlternatives = 64;

// Texts longer than this are not expanded (each level of braces copies them).
constexpr size_t kMaxBraceText = 1024;

bool has_wildcard(std::string_view part) { return part.find_first_of("*?[") != std::string_view::npos; }

}  // namespace

bool expand_braces(std::string_view s, std::vector<std::string>& out, size_t most) {
  if (s.size() > kMaxBraceText && s.find('{') != std::string_view::npos) return false;
  for (size_t open = 0; open < s.size(); ++open) {
    if (s[open] == '\\') {
      ++open;
      continue;
    }
    if (s[open] != '{') continue;
    // The matching close and the commas at this brace's own level.
    int level = 0;
    size_t close = std::string_view::npos;
    std::vector<size_t> commas;
    for (size_t i = open; i < s.size() && close == std::string_view::npos; ++i) {
      if (s[i] == '\\') ++i;
      else if (s[i] == '{') ++level;
      else if (s[i] == '}' && --level == 0) close = i;
      else if (s[i] == ',' && level == 1) commas.push_back(i);
    }
    if (close == std::string_view::npos) break;  // no brace closes after this one
    if (commas.empty()) continue;                // "{x}" stands as written
    commas.push_back(close);
    size_t from = open + 1;
    for (size_t comma : commas) {
      std::string alternative(s.substr(0, open));
      alternative.append(s.substr(from, comma - from));
      alternative.append(s.substr(close + 1));
      if (!expand_braces(alternative, out, most)) return false;
      from = comma + 1;
    }
    return true;
  }
  if (out.size() >= most) return false;
  out.emplace_back(s);
  return true;
}

namespace {

// The folder one alternative (no braces left) can reach; empty when it stays
// in the search folder.
std::string alternative_folder(std::string_view p) {
  std::vector<std::string_view> parts;
  for (size_t i = 0; i <= p.size();) {
    size_t j = std::min(p.find('/', i), p.size());
    if (j > i) parts.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  size_t wild = 0;
  while (wild < parts.size() && !has_wildcard(parts[wild])) ++wild;
  std::vector<std::string_view> lead(parts.begin(), parts.begin() + static_cast<long>(wild));
  if (wild == parts.size()) {
    // No wildcard: a path whose last name is what it finds.
    if (!lead.empty() && lead.back() != "." && lead.back() != "..") lead.pop_back();
  } else {
    // From the first wildcard on, each name is one folder deeper ("**" none),
    // and a ".." above the lead climbs out of it. While no "**" came, a name
    // back at the lead's depth is known as well and extends the lead.
    size_t depth = 0;
    bool exact = true;
    for (size_t k = wild; k < parts.size(); ++k) {
      std::string_view n = parts[k];
      if (n == "..") {
        if (depth > 0) --depth;
        else lead.push_back(n);
      } else if (n == "**") {
        exact = false;
      } else if (n != ".") {
        if (depth == 0 && exact && !has_wildcard(n) && k + 1 < parts.size()) lead.push_back(n);
        else ++depth;
      }
    }
  }
  bool absolute = !p.empty() && p[0] == '/';
  std::string out = absolute ? "/" : "";
  for (std::string_view n : lead) {
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(n);
  }
  return out;
}

}  // namespace

std::vector<std::string> glob_pattern_folders(std::string_view pattern, std::string_view search) {
  std::vector<std::string> alternatives;
  std::vector<std::string> out;
  if (!expand_braces(pattern, alternatives, kMaxAlternatives)) return {"/"};
  for (const std::string& a : alternatives) {
    std::string folder = alternative_folder(a);
    if (folder.empty()) continue;
    if (folder[0] != '/' && !search.empty()) folder = std::string(search) + "/" + folder;
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(std::move(folder));
  }
  return out;
}

}  // namespace pelk
