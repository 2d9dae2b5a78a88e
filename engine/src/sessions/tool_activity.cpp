#include "sessions/tool_activity.h"

#include "base/json.h"
#include "base/text.h"
#include "lanes/shell_rules.h"

namespace pelk {
namespace {

// A key for which json_string gives nothing, such as a missing one, reads as "".
std::string field(const Json& input, const char* key) { return json_string(input, key).value_or(""); }

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (s == n) return true;
  return false;
}

// Lines split at "\n" (a "\r" before it dropped); a last line without "\n" counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Blank means nothing left after trim, so a line of only spaces is blank too.
bool blank(std::string_view line) { return trim(line).empty(); }

}  // namespace

std::string tool_verb(std::string_view t) {
  if (t == "LS") return "Listed";
  if (is_one_of(t, {"Read", "NotebookRead"})) return "Read";
  if (is_one_of(t, {"Edit", "MultiEdit", "NotebookEdit"})) return "Edited";
  if (t == "Write") return "Wrote";
  if (t == "Bash") return "Ran";
  if (is_one_of(t, {"Grep", "Glob"})) return "Searched";
  if (t == "WebSearch") return "Searched the web";
  if (t == "WebFetch") return "Fetched";
  if (t == "TodoWrite") return "Planned";
  if (is_one_of(t, {"Task", "Agent"})) return "Sent a hand";
  return "Used";
}

// File tools prefer "file_path" and fall back to "path"; a path starting with work_dir loses that
// prefix and its leading slashes, so work_dir "/w" and "/w/src/a.c" give "src/a.c".
std::string tool_arg(std::string_view t, const Json& input, std::string_view work_dir) {
  if (is_one_of(t, {"LS", "Read", "Edit", "Write", "MultiEdit", "NotebookEdit"})) {
    std::string path = field(input, "file_path");
    if (path.empty()) path = field(input, "path");
    // rfind at position 0 is a starts-with test.
    if (!work_dir.empty() && path.rfind(work_dir, 0) == 0) {
      std::string_view rest = std::string_view(path).substr(work_dir.size());
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      return std::string(rest);
    }
    return path;
  }
  if (t == "Bash") return shorten(field(input, "command"), 160);
  if (is_one_of(t, {"Grep", "Glob"})) return field(input, "pattern");
  if (t == "WebFetch") return field(input, "url");
  if (t == "WebSearch") return field(input, "query");
  if (is_one_of(t, {"Task", "Agent"})) return shorten(field(input, "description"), 80);
  if (t == "TodoWrite") {
    const Json* todos = input.is_object() && input.contains("todos") ? &input["todos"] : nullptr;
    size_t n = todos && todos->is_array() ? todos->size() : 0;
    if (n == 0) return "";
    return std::to_string(count_done_todos(*todos)) + " of " + std::to_string(n) + " done";
  }
  return "";
}

// Bash is placed by its command: the test check runs first, so a test command that starts with
// "pelk " still shows "running tests"; other "pelk " commands count as giving orders.
std::pair<std::string, std::string> tool_station(std::string_view t, const Json& input) {
  if (is_one_of(t, {"LS", "Read", "Grep", "Glob", "NotebookRead"})) return {"chart", "reading"};
  if (is_one_of(t, {"Edit", "Write", "MultiEdit", "NotebookEdit"})) return {"work", "writing code"};
  if (is_one_of(t, {"Task", "Agent", "TodoWrite"})) return {"helm", "giving orders"};
  if (is_one_of(t, {"WebFetch", "WebSearch"})) return {"bow", "researching"};
  if (t == "Bash") {
    std::string cmd = field(input, "command");
    if (is_test_command(cmd)) return {"cannons", "running tests"};
    if (trim(cmd).rfind("pelk ", 0) == 0) return {"helm", "giving orders"};
    return {"hatch", "building"};
  }
  return {"hatch", "working"};
}

// Blocked outweighs error, and error outweighs the per-tool rules. Blocked shows the text after
// the first "hook error: ", or all of it. An error shows its first non-blank line. Bash shows its
// last non-blank line. Read counts every line, blank ones too, so "x\n\ny" gives "3 lines". Grep
// and Glob count only non-blank lines.
std::string result_summary(std::string_view t, std::string_view content, bool is_error, bool blocked) {
  if (blocked) {
    constexpr std::string_view kMark = "hook error: ";
    auto at = content.find(kMark);
    return std::string(at == std::string_view::npos ? content : content.substr(at + kMark.size()));
  }
  auto lines = split_lines(content);
  if (is_error) {
    for (auto l : lines)
      if (!blank(l)) return shorten(l, 160);
    return "failed";
  }
  if (t == "Bash") {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (!blank(*it)) return shorten(*it, 100);
    return "done";
  }
  if (t == "Read") return std::to_string(lines.size()) + " lines";
  if (t == "Grep" || t == "Glob") {
    size_t hits = 0;
    for (auto l : lines) hits += !blank(l);
    return std::to_string(hits) + " hits";
  }
  return "done";
}

// A non-array gives no texts; elements without a string "text" are skipped.
std::vector<std::string> block_texts(const Json& blocks) {
  std::vector<std::string> out;
  if (!blocks.is_array()) return out;
  for (auto& b : blocks)
    if (auto text = json_string(b, "text")) out.push_back(*text);
  return out;
}

size_t count_done_todos(const Json& todos) {
  size_t n = 0;
  if (!todos.is_array()) return 0;
  // An element without a "status" string compares unequal to the engaged optional, so it is not
  // counted.
  for (auto& t : todos) n += json_string(t, "status") == std::optional<std::string>("completed");
  return n;
}

// A missing status shows as "pending"; content is shortened to 200 characters for display.
std::optional<Json> todo_item_json(const Json& item) {
  auto content = json_string(item, "content");
  if (!content || trim(*content).empty()) return std::nullopt;
  return Json{{"st", json_string(item, "status").value_or("pending")}, {"text", shorten(*content, 200)}};
}

}  // namespace pelk
