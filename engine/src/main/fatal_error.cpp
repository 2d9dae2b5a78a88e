/*
 * Formats an Error and its numbered or single cause lines for standard error.
 */
#include "main/fatal_error.h"

#include <cstdio>

namespace pelk {

namespace {

// Appends `text`, continuing each further line of it after `indent`.
void append_indented(std::string& out, const std::string& text, const std::string& indent) {
  for (char c : text) {
    out.push_back(c);
    // Each newline inside a cause is followed by the indent, so continuation lines line up under
    // the text.
    if (c == '\n') out += indent;
  }
  out.push_back('\n');
}

}  // namespace

std::string format_fatal_error(const Error& e) {
  std::string out = "Error: " + e.text + "\n";
  if (e.causes.empty()) return out;
  out += "\nCaused by:\n";
  if (e.causes.size() == 1) {
    out += "    ";
    append_indented(out, e.causes[0], "    ");
    return out;
  }
  for (size_t i = 0; i < e.causes.size(); ++i) {
    char num[32];
    // Causes are numbered from 0, right-aligned in five columns: "    0: " is seven characters,
    // the width of the indent.
    std::snprintf(num, sizeof num, "%5zu: ", i);
    out += num;
    append_indented(out, e.causes[i], "       ");
  }
  return out;
}

}  // namespace pelk
