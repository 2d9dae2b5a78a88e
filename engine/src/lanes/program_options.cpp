#include "lanes/program_options.h"

#include <algorithm>

#include "base/text.h"
#include "lanes/shell_rules.h"

namespace pelk {

namespace {

using Args = std::vector<std::string_view>;

// getopt and git's own parser take any beginning of a long option that names
// one option only ("--u" is git clone's --upload-pack), so every beginning
// of three bytes or more counts.
bool long_given(const Args& args, const Args& options) { return long_option_in(args, options, 3); }

// Some argument "-xyz" (not "--"), read as a cluster of short options, holds
// one of the `risky` letters. A letter of `with_value` takes the rest of the
// cluster as its value, so what follows it is no option.
bool short_given(const Args& args, std::string_view risky, std::string_view with_value) {
  for (std::string_view a : args) {
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
    for (size_t i = 1; i < a.size(); ++i) {
      if (risky.find(a[i]) != std::string_view::npos) return true;
      if (with_value.find(a[i]) != std::string_view::npos) break;
    }
  }
  return false;
}

bool word_in(const Args& args, std::string_view word) {
  for (std::string_view a : args)
    if (a == word) return true;
  return false;
}

// The words of a git command from its subcommand on: git's own options come
// first, some of them with their value in the next word.
size_t git_subcommand_at(const Args& args) {
  size_t i = 0;
  while (i < args.size() && args[i].starts_with('-')) {
    std::string_view a = args[i++];
    for (std::string_view o : {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--super-prefix",
                               "--config-env"}) {
      if (a == o) {
        ++i;
        break;
      }
    }
  }
  return i;
}

// git config: a key whose value git runs, or a way to write any key unseen
// (an editor on the whole file, a section renamed into another).
bool git_config_runs(const Args& rest) {
  if (short_given(rest, "e", "f") || long_given(rest, {"--edit", "--rename-section"})) return true;
  if (!rest.empty() && (rest[0] == "edit" || rest[0] == "rename-section")) return true;
  for (std::string_view a : rest) {
    if (!a.starts_with('-') && git_key_runs_program(a)) return true;
  }
  return false;
}

bool git_runs(const Args& args) {
  // Settings given for one run (-c is in the table already) and another
  // repository's settings.
  if (option_in(args, {"--config-env", "--git-dir"})) return true;
  size_t at = git_subcommand_at(args);
  if (at >= args.size()) return false;
  std::string_view sub = args[at];
  Args rest(args.begin() + at + 1, args.end());
  if (sub == "rebase") return short_given(rest, "x", "sXCS") || long_given(rest, {"--exec"});
  if (sub == "grep") return short_given(rest, "O", "efABCm") || long_given(rest, {"--open-files-in-pager"});
  if (sub == "difftool") return short_given(rest, "x", "t") || long_given(rest, {"--extcmd"});
  if (sub == "clone") {
    return short_given(rest, "uc", "obj") || long_given(rest, {"--upload-pack", "--template", "--config"});
  }
  if (sub == "init") return long_given(rest, {"--template"});
  if (sub == "fetch" || sub == "pull" || sub == "ls-remote" || sub == "fetch-pack") {
    return long_given(rest, {"--upload-pack", "--exec"});
  }
  if (sub == "push" || sub == "send-pack") return long_given(rest, {"--receive-pack", "--exec"});
  if (sub == "archive") return long_given(rest, {"--exec"});
  if (sub.starts_with("submodule")) return word_in(rest, "foreach");
  if (sub == "bisect") return word_in(rest, "run");
  if (sub == "filter-branch") {
    return option_in(rest, {"--setup", "--env-filter", "--tree-filter", "--index-filter", "--parent-filter",
                            "--msg-filter", "--commit-filter", "--tag-name-filter"});
  }
  if (sub == "instaweb") return short_given(rest, "db", "pm") || long_given(rest, {"--httpd", "--browser"});
  if (sub == "config") return git_config_runs(rest);
  return false;
}

bool make_runs(const Args& args) {
  // Makefile text given or chosen on the command line.
  if (long_given(args, {"--eval", "--file", "--makefile"}) || short_given(args, "Ef", "CIoWjlO")) return true;
  // A definition overrides the makefile's variable: CC, SHELL, or whatever a
  // recipe runs.
  for (std::string_view a : args) {
    if (!a.starts_with('-') && a.find('=') != std::string_view::npos) return true;
  }
  return false;
}

bool tar_runs(const Args& args) {
  bool old_style = !args.empty() && !args[0].starts_with('-') &&
                   args[0].find_first_of("IF") != std::string_view::npos;
  if (old_style || short_given(args, "IF", "bCfgHKLNTVX")) return true;
  for (std::string_view a : args) {
    // --checkpoint itself only counts records.
    if (a.substr(0, a.find('=')) == "--checkpoint") continue;
    if (long_given({a}, {"--to-command", "--use-compress-program", "--rsh-command", "--rmt-command",
                         "--info-script", "--new-volume-script", "--checkpoint-action"})) {
      return true;
    }
  }
  // An archive named host:file is reached through a remote shell.
  if (option_in(args, {"--force-local"})) return false;
  for (std::string_view a : args) {
    std::string_view v = a.starts_with("--file=") ? a.substr(7) : a;
    if (v.starts_with('-')) continue;
    size_t colon = v.find(':');
    if (colon != std::string_view::npos && colon > 0 && v.substr(0, colon).find('/') == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool npm_runs(const Args& args) {
  static const Args kKeys = {"--script-shell", "--shell",        "--git",          "--editor",
                             "--browser",      "--viewer",       "--node-options", "--node-gyp",
                             "--userconfig",   "--globalconfig", "--call"};
  // Past "--" the words are the script's.
  Args options(args.begin(), std::find(args.begin(), args.end(), "--"));
  if (long_option_in(options, kKeys)) return true;
  // npm config set KEY VALUE, npm set KEY=VALUE.
  if (!args.empty() && (args[0] == "config" || args[0] == "c" || args[0] == "set")) {
    for (std::string_view a : args) {
      std::string_view head = a.substr(0, a.find('='));
      for (std::string_view k : kKeys)
        if (head == k.substr(2)) return true;
    }
  }
  return false;
}

}  // namespace

bool git_key_runs_program(std::string_view key) {
  std::string k = ascii_lower(key);
  size_t first = k.find('.');
  if (first == std::string::npos) return false;
  std::string_view section = std::string_view(k).substr(0, first);
  std::string_view name = std::string_view(k).substr(k.rfind('.') + 1);
  // Sections every key of which runs a command or brings in one.
  static constexpr std::string_view kSections[] = {"alias", "include", "includeif", "filter",
                                                   "hook",  "guitool", "pager",     "protocol"};
  // Last names of keys that name a program, a command, a hook folder or a
  // template folder with hooks.
  static constexpr std::string_view kNames[] = {
      "fsmonitor",   "hookspath",    "pager",      "editor",      "sshcommand",  "gitproxy",
      "askpass",     "external",     "textconv",   "command",     "cmd",         "driver",
      "clean",       "smudge",       "process",    "helper",      "program",     "defaultkeycommand",
      "path",        "templatedir",  "uploadpack", "receivepack", "vcs",         "update",
      "difffilter",  "alternaterefscommand",       "tunnel",      "sendmailcmd", "smtpserver",
      "tocmd",       "cccmd",        "headercmd",  "packobjectshook",            "browser",
      "viewer",      "tool",         "guitool",    "httpd"};
  for (std::string_view s : kSections)
    if (section == s) return true;
  for (std::string_view n : kNames)
    if (name == n) return true;
  return false;
}

bool starts_another_program(std::string_view program, const std::vector<std::string_view>& args) {
  if (program == "git") return git_runs(args);
  if (program == "make" || program == "gmake") return make_runs(args);
  if (program == "tar") return tar_runs(args);
  if (program == "npm") return npm_runs(args);
  if (program == "man") {
    return short_given(args, "PHC", "MprELmSseRTX") || long_given(args, {"--pager", "--html", "--config-file"});
  }
  if (program == "sdiff" || program == "diff3") return long_given(args, {"--diff-program"});
  if (program == "rsync") return short_given(args, "e", "BfTM") || long_given(args, {"--rsh", "--rsync-path"});
  // Neither takes beginnings of options.
  if (program == "cargo") return option_in(args, {"--config"});
  if (program == "go") {
    return option_in(args, {"-exec", "--exec", "-toolexec", "--toolexec", "-vettool", "--vettool"});
  }
  return false;
}

}  // namespace pelk
