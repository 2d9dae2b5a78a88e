#include "lanes/written_names.h"

#include <algorithm>

#include "base/text_file.h"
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


namespace {

// The patch files of one simple command, when it applies patches.
void patch_files(const std::vector<std::string>& words, std::vector<std::string>& out) {
  size_t i = 0;
  while (i < words.size() && is_assignment(words[i])) ++i;
  if (i >= words.size()) return;
  const std::string program = program_name(words[i]);
  std::vector<std::string_view> operands;
  for (size_t k = i + 1; k < words.size(); ++k) {
    std::string_view w = words[k];
    if (program == "patch" && (w == "-i" || w == "--input") && k + 1 < words.size()) {
      out.push_back(words[++k]);
    } else if (program == "patch" && w.starts_with("--input=")) {
      out.emplace_back(w.substr(8));
    } else if (program == "patch" && w.starts_with("-i") && w.size() > 2) {
      out.emplace_back(w.substr(2));
    } else if (!w.starts_with('-')) {
      operands.push_back(w);
    }
  }
  if (program == "patch" && operands.size() >= 2) out.emplace_back(operands[1]);
  // git apply FILE..., past git's own options.
  if (program == "git" && !operands.empty() && (operands[0] == "apply" || operands[0] == "am")) {
    for (size_t k = 1; k < operands.size(); ++k) out.emplace_back(operands[k]);
  }
}

// The names a patch's text gives for the files it writes.
void names_in_patch(const std::string& text, std::vector<std::string>& out) {
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    std::string_view line = std::string_view(text).substr(i, (nl == std::string::npos ? text.size() : nl) - i);
    i = nl == std::string::npos ? text.size() : nl + 1;
    std::vector<std::string_view> names;
    for (std::string_view lead : {"+++ ", "--- ", "rename to ", "copy to ", "rename from ", "copy from "}) {
      if (line.starts_with(lead)) names.push_back(line.substr(lead.size()));
    }
    if (line.starts_with("diff --git ")) {
      std::string_view rest = line.substr(11);
      size_t space = rest.find(' ');
      if (space != std::string_view::npos) {
        names.push_back(rest.substr(0, space));
        names.push_back(rest.substr(space + 1));
      }
    }
    for (std::string_view n : names) {
      n = n.substr(0, n.find('\t'));  // a date may follow the name
      while (!n.empty() && (n.back() == '\r' || n.back() == ' ')) n.remove_suffix(1);
      if (n.size() >= 2 && n.front() == '"' && n.back() == '"') n = n.substr(1, n.size() - 2);
      if (n.empty() || n == "/dev/null") continue;
      out.emplace_back(n);
      size_t slash = n.find('/');
      if (slash != std::string_view::npos) out.emplace_back(n.substr(slash + 1));
    }
  }
}

}  // namespace

std::vector<std::string> patch_targets(std::string_view command, const std::filesystem::path& base) {
  std::vector<std::string> files;
  std::vector<std::string> words;
  for (const ShellToken& t : shell_tokens(command)) {
    if (t.written) continue;
    if (t.command && !words.empty()) {
      patch_files(words, files);
      words.clear();
    }
    words.push_back(t.text);
  }
  patch_files(words, files);
  std::vector<std::string> out;
  for (const std::string& f : files) {
    if (f.empty() || f == "-") continue;
    // Only a regular file is read: opening a FIFO or a device must not wait.
    const std::filesystem::path path = f[0] == '/' ? std::filesystem::path(f) : base / f;
    std::string text = read_regular_file(path, 1u << 20).value_or("");
    names_in_patch(text, out);
  }
  return out;
}

}  // namespace pelk
