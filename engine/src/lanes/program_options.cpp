#include "lanes/program_options.h"

#include <algorithm>

#include "base/text.h"
#include "lanes/shell_rules.h"

namespace pelk {

namespace {

using Args = std::vector<std::string_view>;

// What makes a call of one program risky: an option that starts another
// program or a shell, that leads its reading out of the folder (following
// links, names read from elsewhere), or that writes outside the folder or
// into the user's or the machine's settings. Any one field that matches
// makes the call risky.
struct OptionRules {
  Args exact = {};                       // given as is, or followed by "=value"
  Args long4 = {};                       // any beginning of four bytes or more (--ext for --ext-diff)
  Args long3 = {};                       // any beginning of three bytes or more, as getopt takes them
  std::string_view flags = {};           // short letters, anywhere in a cluster ("-nR")
  std::string_view cluster = {};         // short letters read as getopt reads a cluster, where...
  std::string_view value_letters = {};   // ...these letters take the rest of it as their value
  bool (*more)(const Args&) = nullptr;   // what a list of options cannot say
};

struct ProgramRules {
  std::string_view program;  // the first word, compared exactly
  OptionRules rules;
};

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

bool matches(const OptionRules& r, const Args& args) {
  // getopt and git's own parser take any beginning of a long option that
  // names one option only ("--u" is git clone's --upload-pack).
  return (!r.exact.empty() && option_in(args, r.exact)) || (!r.long4.empty() && long_option_in(args, r.long4)) ||
         (!r.long3.empty() && long_option_in(args, r.long3, 3)) || (!r.flags.empty() && short_flag_in(args, r.flags)) ||
         (!r.cluster.empty() && short_given(args, r.cluster, r.value_letters)) || (r.more && r.more(args));
}

bool word_in(const Args& args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

// The first argument that is no option, or the empty text.
std::string_view first_operand(const Args& args) {
  for (std::string_view a : args)
    if (!a.starts_with('-')) return a;
  return {};
}

// git config: a key whose value git runs, or a way to write any key unseen
// (an editor on the whole file, a section renamed into another).
bool git_config_more(const Args& rest) {
  if (!rest.empty() && (rest[0] == "edit" || rest[0] == "rename-section")) return true;
  for (std::string_view a : rest) {
    if (!a.starts_with('-') && git_key_runs_program(a)) return true;
  }
  return false;
}

bool git_branch_more(const Args& rest) {
  // Only listing is a read.
  static constexpr std::string_view kListing[] = {"-a",     "-r",      "-v",        "-vv",        "--all",
                                                  "--list", "--color", "--remotes", "--no-color", "--show-current"};
  for (std::string_view a : rest)
    if (std::find(std::begin(kListing), std::end(kListing), a) == std::end(kListing)) return true;
  return false;
}

bool git_submodule_more(const Args& rest) { return word_in(rest, "foreach"); }
bool git_bisect_more(const Args& rest) { return word_in(rest, "run"); }

// The subcommands of git with options of their own; a subcommand that starts
// with the name counts ("submodule--helper").
struct GitSubcommand {
  std::string_view name;
  bool prefix;
  OptionRules rules;
};

const GitSubcommand kGitSubcommands[] = {
    {"rebase", false, {.long3 = {"--exec"}, .cluster = "x", .value_letters = "sXCS"}},
    {"grep", false, {.long3 = {"--open-files-in-pager"}, .cluster = "O", .value_letters = "efABCm"}},
    {"difftool", false, {.long3 = {"--extcmd"}, .cluster = "x", .value_letters = "t"}},
    {"clone", false, {.long3 = {"--upload-pack", "--template", "--config"}, .cluster = "uc", .value_letters = "obj"}},
    {"init", false, {.long3 = {"--template"}}},
    {"fetch", false, {.long3 = {"--upload-pack", "--exec"}}},
    {"pull", false, {.long3 = {"--upload-pack", "--exec"}}},
    {"ls-remote", false, {.long3 = {"--upload-pack", "--exec"}}},
    {"fetch-pack", false, {.long3 = {"--upload-pack", "--exec"}}},
    {"push", false, {.long3 = {"--receive-pack", "--exec"}}},
    {"send-pack", false, {.long3 = {"--receive-pack", "--exec"}}},
    {"archive", false, {.long3 = {"--exec"}}},
    {"submodule", true, {.more = git_submodule_more}},
    {"bisect", false, {.more = git_bisect_more}},
    {"filter-branch",
     false,
     {.exact = {"--setup", "--env-filter", "--tree-filter", "--index-filter", "--parent-filter", "--msg-filter",
                "--commit-filter", "--tag-name-filter"}}},
    {"instaweb", false, {.long3 = {"--httpd", "--browser"}, .cluster = "db", .value_letters = "pm"}},
    // The user's and the machine's settings, and keys that run programs.
    {"config",
     false,
     {.long3 = {"--edit", "--rename-section", "--global", "--system"},
      .cluster = "e",
      .value_letters = "f",
      .more = git_config_more}},
    // Patches that write where they say, outside the folder too.
    {"apply", false, {.long3 = {"--unsafe-paths"}}},
    {"branch", false, {.more = git_branch_more}},
};

bool git_more(const Args& args) {
  size_t at = git_subcommand_at(args);
  if (at >= args.size()) return false;
  std::string_view sub = args[at];
  Args rest(args.begin() + static_cast<long>(at) + 1, args.end());
  for (const GitSubcommand& s : kGitSubcommands) {
    if (s.prefix ? sub.starts_with(s.name) : sub == s.name) return matches(s.rules, rest);
  }
  return false;
}

bool make_more(const Args& args) {
  // A definition overrides the makefile's variable: CC, SHELL, or whatever a
  // recipe runs.
  for (std::string_view a : args) {
    if (!a.starts_with('-') && a.find('=') != std::string_view::npos) return true;
  }
  return false;
}

bool tar_more(const Args& args) {
  // The old style: the first word is a cluster without its dash ("xzPf").
  if (!args.empty() && !args[0].starts_with('-') && args[0].find_first_of("IFPTh") != std::string_view::npos) {
    return true;
  }
  for (std::string_view a : args) {
    // --checkpoint itself only counts records.
    if (a.substr(0, a.find('=')) == "--checkpoint") continue;
    if (long_option_in({a},
                       {"--to-command", "--use-compress-program", "--rsh-command", "--rmt-command", "--info-script",
                        "--new-volume-script", "--checkpoint-action", "--absolute-names"},
                       3)) {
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

bool npm_more(const Args& args) {
  static const Args kKeys = {"--script-shell", "--shell",        "--git",          "--editor",
                             "--browser",      "--viewer",       "--node-options", "--node-gyp",
                             "--userconfig",   "--globalconfig", "--call"};
  // Past "--" the words are the script's.
  Args options(args.begin(), std::find(args.begin(), args.end(), "--"));
  if (long_option_in(options, kKeys)) return true;
  // The user's or the machine's settings and packages: -g, --location=user.
  if (option_in(options, {"-g", "--global"}) || long_option_in(options, {"--global"}, 3)) return true;
  for (std::string_view a : options) {
    if (a == "--location=global" || a == "--location=user") return true;
  }
  std::string_view sub = first_operand(options);
  // npm config set KEY VALUE, npm set KEY=VALUE: a key that runs a program,
  // or any key written to the user's file (only --location=project stays in
  // the folder).
  if (sub == "config" || sub == "c" || sub == "set") {
    for (std::string_view a : args) {
      std::string_view head = a.substr(0, a.find('='));
      for (std::string_view k : kKeys)
        if (head == k.substr(2)) return true;
    }
    bool reads = word_in(options, "get") || word_in(options, "list") || word_in(options, "ls");
    if (sub == "set" || !reads) return !word_in(options, "--location=project");
  }
  // The user's registry login lives in the user's file; npm link without a
  // package links into the machine's folder.
  return sub == "login" || sub == "logout" || sub == "adduser" || sub == "token" ||
         ((sub == "link" || sub == "ln") && std::count_if(options.begin(), options.end(), [](std::string_view a) {
                                              return !a.starts_with('-');
                                            }) == 1);
}

// pnpm, yarn and bun: the user's packages and settings.
bool node_tool_more(const Args& args) {
  std::string_view sub = first_operand(args);
  if (sub == "global") return true;
  return sub == "config" && (word_in(args, "set") || word_in(args, "delete") || word_in(args, "unset"));
}

bool go_more(const Args& args) {
  // go env -w and -u write the user's go env file.
  return !args.empty() && args[0] == "env" && option_in(args, {"-w", "-u"});
}

bool pip_more(const Args& args) {
  std::string_view sub = first_operand(args);
  return sub == "config" && (word_in(args, "set") || word_in(args, "unset") || word_in(args, "edit"));
}

// rustup changes the user's toolchains and settings with nearly every
// subcommand; these only show or run.
bool rustup_more(const Args& args) {
  std::string_view sub = first_operand(args);
  static constexpr std::string_view kReads[] = {"", "show", "which", "run", "doc", "help", "completions", "check"};
  return std::find(std::begin(kReads), std::end(kReads), sub) == std::end(kReads);
}

bool ls_more(const Args& args) {
  // A recursive listing that follows links lists what they lead to.
  return (short_flag_in(args, "L") || long_option_in(args, {"--dereference"})) &&
         (short_flag_in(args, "R") || long_option_in(args, {"--recursive"}));
}

bool cp_more(const Args& args) {
  return (short_flag_in(args, "L") || long_option_in(args, {"--dereference"})) &&
         (short_flag_in(args, "rRa") || long_option_in(args, {"--recursive", "--archive"}));
}

bool always(const Args&) { return true; }

bool uniq_more(const Args& args) {
  int operands = 0;
  for (std::string_view a : args) {
    if (a.empty() || a[0] != '-' || a == "-") ++operands;
  }
  return operands >= 2;
}

bool tree_more(const Args& args) {
  for (std::string_view a : args) {
    if (a.size() >= 2 && a.starts_with("-o")) return true;
  }
  return false;
}

// One row per program; a program's options are all in its row.
const ProgramRules kPrograms[] = {
    {"git",
     {.exact = {"--output", "--ext-diff", "-c", "--exec-path", "--stdin", "--config-env", "--git-dir"},
      .long4 = {"--output", "--ext-diff", "--exec-path", "--upload-pack", "--receive-pack", "--pathspec-from-file",
                "--stdin-paths"},
      .more = git_more}},
    // Makefile text given or chosen on the command line.
    {"make",
     {.long3 = {"--eval", "--file", "--makefile"}, .cluster = "Ef", .value_letters = "CIoWjlO", .more = make_more}},
    {"gmake",
     {.long3 = {"--eval", "--file", "--makefile"}, .cluster = "Ef", .value_letters = "CIoWjlO", .more = make_more}},
    {"tar",
     {.long4 = {"--files-from", "--dereference"},
      .flags = "Th",
      .cluster = "IFP",
      .value_letters = "bCfgHKLNTVX",
      .more = tar_more}},
    {"npm", {.more = npm_more}},
    {"pnpm", {.exact = {"-g", "--global"}, .more = node_tool_more}},
    {"yarn", {.exact = {"-g", "--global"}, .more = node_tool_more}},
    {"bun", {.exact = {"-g", "--global"}, .more = node_tool_more}},
    {"man", {.long3 = {"--pager", "--html", "--config-file"}, .cluster = "PHC", .value_letters = "MprELmSseRTX"}},
    {"sdiff", {.long3 = {"--diff-program"}}},
    {"diff3", {.long3 = {"--diff-program"}}},
    {"rsync",
     {.long4 = {"--files-from", "--copy-links", "--copy-unsafe-links"},
      .long3 = {"--rsh", "--rsync-path"},
      .flags = "L",
      .cluster = "e",
      .value_letters = "BfTM"}},
    // Neither takes beginnings of options.
    {"cargo", {.exact = {"--config"}}},
    {"go", {.exact = {"-exec", "--exec", "-toolexec", "--toolexec", "-vettool", "--vettool"}, .more = go_more}},
    {"pip", {.exact = {"--user"}, .more = pip_more}},
    {"pip3", {.exact = {"--user"}, .more = pip_more}},
    {"rustup", {.more = rustup_more}},
    {"ls", {.more = ls_more}},
    {"du", {.long4 = {"--dereference", "--files0-from"}, .flags = "L"}},
    {"wc", {.long4 = {"--files0-from"}}},
    {"cp", {.more = cp_more}},
    {"zip", {.long4 = {"--names-stdin"}, .flags = "@"}},
    {"cpio", {.more = always}},  // it reads the names it archives from its input
    {"rg",
     {.exact = {"--pre", "--pre-glob", "--hostname-bin", "-L", "--follow"},
      .long4 = {"--pre", "--pre-glob", "--hostname-bin", "--follow"},
      .flags = "L"}},
    {"grep", {.long4 = {"--dereference-recursive"}, .flags = "R"}},
    {"find",
     {.exact = {"-L", "-H", "-follow", "-delete", "-exec", "-execdir", "-ok", "-okdir", "-fprint", "-fprint0",
                "-fprintf", "-fls", "-files0-from"}}},
    {"sort", {.long4 = {"--output", "--compress-program", "--temporary-directory", "--files0-from"}, .flags = "oT"}},
    {"uniq", {.more = uniq_more}},
    {"tree", {.flags = "l", .more = tree_more}},  // -l follows links to folders
    {"file", {.exact = {"-C", "--compile"}}},
};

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

bool has_risky_option(std::string_view program, const std::vector<std::string_view>& args) {
  for (const ProgramRules& p : kPrograms) {
    if (p.program == program) return matches(p.rules, args);
  }
  return false;
}

}  // namespace pelk
