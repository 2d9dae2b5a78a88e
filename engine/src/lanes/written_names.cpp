#include "lanes/written_names.h"

#include <algorithm>

#include "lanes/path_rules.h"
#include "lanes/shell_tokens.h"
#include "lanes/wrappers.h"

namespace pelk {

namespace {

// Programs every operand of which may be written.
bool writes_operands(std::string_view program) {
  for (std::string_view p : {"tee", "touch", "mkdir", "truncate", "mkfifo", "mknod", "cp", "mv", "ln", "link",
                             "install", "rsync", "scp"}) {
    if (program == p) return true;
  }
  return false;
}

// Programs that copy their sources into a target folder under their own names.
bool copies_into(std::string_view program) {
  for (std::string_view p : {"cp", "mv", "ln", "install", "rsync", "scp"}) {
    if (program == p) return true;
  }
  return false;
}

// The name after the last '/' of a path (trailing slashes dropped).
std::string_view base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// True when the option's head (before '=') names a file to write: -o,
// --output and its beginnings from "--o", and any --out... option.
bool output_option(std::string_view head) {
  if (head == "-o") return true;
  if (!head.starts_with("--o")) return false;
  return std::string_view("--output").starts_with(head) || head.starts_with("--out");
}

// The names one simple command (its words, redirections left out) writes.
void simple_command_writes(const std::vector<std::string>& words, std::vector<std::string>& out) {
  size_t i = 0;
  while (i < words.size() && is_assignment(words[i])) ++i;
  if (i >= words.size()) return;
  std::string program = program_name(words[i]);
  // Behind a wrapper, the program it starts is the first writer among the words.
  if (is_wrapper(program)) {
    for (size_t k = i + 1; k < words.size(); ++k) {
      if (writes_operands(program_name(words[k]))) {
        i = k;
        program = program_name(words[k]);
        break;
      }
    }
  }
  std::vector<std::string_view> operands;
  std::string target_dir;
  bool after_dashes = false;
  for (size_t k = i + 1; k < words.size(); ++k) {
    std::string_view w = words[k];
    if (!after_dashes && w == "--") {
      after_dashes = true;
      continue;
    }
    if (after_dashes || !w.starts_with('-') || w == "-") {
      operands.push_back(w);
      if (program == "dd" && w.starts_with("of=")) out.emplace_back(w.substr(3));
      continue;
    }
    size_t eq = w.find('=');
    std::string_view head = w.substr(0, eq);
    std::string_view next = k + 1 < words.size() ? std::string_view(words[k + 1]) : std::string_view();
    if (output_option(head)) {
      if (eq != std::string_view::npos) out.emplace_back(w.substr(eq + 1));
      else if (!next.empty()) out.emplace_back(next);
    } else if (w.size() > 2 && w.starts_with("-o") && w[2] != '-') {
      out.emplace_back(w.substr(2));  // -oFILE
    }
    if (copies_into(program)) {
      if (w == "-t" || head == "--target-directory" || (head.size() > 4 && std::string_view("--target-directory").starts_with(head))) {
        if (eq != std::string_view::npos) target_dir = w.substr(eq + 1);
        else if (!next.empty()) target_dir = next;
      } else if (w.starts_with("-t") && w.size() > 2 && w[2] != '-') {
        target_dir = w.substr(2);
      }
    }
  }
  if (!writes_operands(program)) return;
  for (std::string_view o : operands) out.emplace_back(o);
  if (!copies_into(program) || operands.empty()) return;
  // Each source lands in the target folder under its own name.
  std::vector<std::string_view> sources = operands;
  if (target_dir.empty()) {
    target_dir = operands.back();
    sources.pop_back();
  }
  for (std::string_view s : sources) out.push_back(target_dir + "/" + std::string(base_name(s)));
}

}  // namespace

std::vector<std::string> written_names(std::string_view command) {
  std::vector<std::string> out;
  std::vector<std::string> words;
  for (const ShellToken& t : shell_tokens(command)) {
    if (t.written) {
      out.push_back(t.text);
      continue;
    }
    if (t.command && !words.empty()) {
      simple_command_writes(words, out);
      words.clear();
    }
    words.push_back(t.text);
  }
  simple_command_writes(words, out);
  return out;
}

}  // namespace pelk
