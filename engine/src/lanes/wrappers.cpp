#include "lanes/wrappers.h"

#include <string>
#include <vector>

#include "lanes/command_lists.h"
#include "lanes/path_rules.h"
#include "lanes/shell_rules.h"
#include "lanes/shell_tokens.h"

namespace pelk {

namespace {

bool is_interpreter(std::string_view program) {
  for (auto i : INTERPRETERS)
    if (program == i) return true;
  return false;
}

}  // namespace

bool is_wrapper(std::string_view program) {
  static constexpr std::string_view kWrappers[] = {
      "command",  "builtin",   "exec",      "env",     "nice",      "ionice",    "chrt",
      "taskset",  "flock",     "timeout",   "stdbuf",  "setsid",    "nohup",     "time",
      "xargs",    "sudo",      "su",        "runuser", "doas",      "pkexec",    "sg",
      "setpriv",  "nsenter",   "unshare",   "prlimit", "numactl",   "cgexec",    "chroot",
      "chronic",  "unbuffer",  "nocache",   "firejail", "systemd-run", "faketime", "strace",
      "ltrace",   "valgrind",  "catchsegv", "watch",   "script",    "setarch",   "linux32",
      "linux64",  "busybox",   "rlwrap",    "torsocks", "tsocks",   "proxychains", "proxychains4",
      "trickle",  "cpulimit",  "schedtool", "eatmydata"};
  for (auto w : kWrappers)
    if (program == w) return true;
  return false;
}

bool runs_interpreter(std::string_view command) {
  // The words as the shell reads them; a quoted word is split again, for a
  // wrapper that hands its argument to a shell.
  std::vector<std::string> words;
  for (const ShellToken& t : shell_tokens(command)) {
    for (std::string_view w : command_words(t.text)) words.emplace_back(w);
  }
  size_t i = 0;
  while (i < words.size() && is_assignment(words[i])) ++i;
  if (i == words.size()) return false;
  std::string program = program_name(words[i]);
  if (is_interpreter(program)) return true;
  if (!is_wrapper(program)) return false;
  // Behind a wrapper any word may be the program it starts.
  for (size_t k = i; k < words.size(); ++k)
    if (is_interpreter(program_name(words[k]))) return true;
  return false;
}

bool wrapped_dangerous_option(std::string_view masked) {
  std::vector<std::string_view> words = command_words(masked);
  size_t i = 0;
  while (i < words.size() && is_assignment(words[i])) ++i;
  if (i == words.size()) return false;
  // The rest of the command from the word at `k` on.
  auto from = [&](size_t k) { return masked.substr(static_cast<size_t>(words[k].data() - masked.data())); };
  if (has_dangerous_option(from(i))) return true;
  if (!is_wrapper(program_name(words[i]))) return false;
  // Behind a wrapper any word may be the program it starts.
  for (size_t k = i + 1; k < words.size(); ++k) {
    // The word read as a program name: "/usr/bin/git -c x=y" is git's.
    std::string named = program_name(words[k]) + std::string(from(k).substr(words[k].size()));
    if (has_dangerous_option(named)) return true;
  }
  return false;
}

}  // namespace pelk
