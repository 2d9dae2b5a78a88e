#include "lanes/program_options.h"

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "lanes/git_words.h"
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
  Args longs = {};                       // long options, in every beginning the program takes (long_taken)
  Args known = {};                       // the program's other long options, which make a beginning ambiguous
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

// True when the option word's head (before '=') is one that getopt_long,
// and git's and npm's parsers, take for `option`: the option itself, or a
// beginning of it ("--" and one letter at least) that is no other option of
// the program and no beginning of one that is not risky as well (getopt
// refuses an ambiguous beginning). Options missing from `known` only make
// more beginnings count.
bool head_takes(std::string_view head, std::string_view option, const Args& risky, const Args& known) {
  if (head == option) return true;
  if (head.size() < 3 || !head.starts_with("--") || !option.starts_with(head)) return false;
  for (std::string_view o : known) {
    if (o == head) return false;  // the program's own option of that very name
    if (o.starts_with(head) && std::find(risky.begin(), risky.end(), o) == risky.end()) return false;
  }
  return true;
}

// Some argument is one of the risky long options in a form the program takes.
bool long_taken(const Args& args, const Args& risky, const Args& known) {
  for (std::string_view a : args) {
    std::string_view head = a.substr(0, a.find('='));
    if (!head.starts_with("--")) continue;
    for (std::string_view o : risky)
      if (head_takes(head, o, risky, known)) return true;
  }
  return false;
}

bool matches(const OptionRules& r, const Args& args) {
  return (!r.exact.empty() && option_in(args, r.exact)) || (!r.longs.empty() && long_taken(args, r.longs, r.known)) ||
         (!r.flags.empty() && short_flag_in(args, r.flags)) ||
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

bool always(const Args&) { return true; }

// git's reading forms. In a member's worktree the repository's git folder is
// shared with the commander's checkout, so a subcommand whose writes land
// there (its settings, remotes, tags, stashes, worktrees, notes, refs) runs
// unasked only in a form that reads.

// True unless the subcommand's own subcommand, the first word after the
// `leading` options, is one of `reads` ("" for none at all). The words after
// a reading one only say what it shows.
bool not_read_by_name(const Args& rest, const Args& leading, const Args& valued, const Args& reads) {
  std::optional<GitWords> w = git_words(rest, leading, valued, true);
  if (!w) return true;
  std::string_view sub = w->operands.empty() ? std::string_view() : w->operands.front();
  return std::find(reads.begin(), reads.end(), sub) == reads.end();
}

// git config: a key whose value git runs, read or written, and every write.
// The reads: one key, --get, --get-all, --get-regexp, --list (and git's
// newer "get" and "list"), with options that only choose the file or the
// form of what is shown.
bool git_config_more(const Args& rest) {
  for (std::string_view a : rest) {
    if (!a.starts_with('-') && git_key_runs_program(a)) return true;
    // Newer git takes these as subcommands wherever its first reading of
    // the words, which knows no option's value, finds them.
    for (std::string_view w : {"set", "unset", "edit", "rename-section", "remove-section"})
      if (a == w) return true;
  }
  static const Args kActions = {"--get", "--get-all", "--get-regexp", "--list", "-l"};
  static const Args kFlags = {"--get",       "--get-all",     "--get-regexp",  "--list",        "-l",
                              "--bool",      "--int",         "--bool-or-int", "--path",        "--expiry-date",
                              "--no-type",   "-z",            "--null",        "--name-only",   "--show-origin",
                              "--show-scope", "--includes",   "--no-includes", "--local",       "--worktree",
                              "--fixed-value"};
  std::optional<GitWords> w = git_words(rest, kFlags, {"-f", "--file", "--blob", "--type", "--default"});
  if (!w) return true;
  std::string_view action;
  for (std::string_view o : w->options) {
    if (std::find(kActions.begin(), kActions.end(), o) == kActions.end()) continue;
    if (!action.empty()) return true;  // two actions: git refuses them, or reads them as it likes
    action = o;
  }
  const Args& operands = w->operands;
  if (action == "--list" || action == "-l") return !operands.empty();
  if (!action.empty()) return operands.empty() || operands.size() > 2;
  if (operands.size() == 2 && operands[0] == "get") return false;
  if (operands.size() == 1 && operands[0] == "list") return false;
  return operands.size() != 1;
}

// git tag lists when given no name, or in list mode (-l, -n and the
// filters); a name otherwise makes a tag.
bool git_tag_more(const Args& rest) {
  static const Args kListMode = {"-l",       "--list",      "-n",        "--contains",
                                 "--no-contains", "--merged", "--no-merged", "--points-at"};
  static const Args kFlags = {"-l",        "--list",   "-n",      "-i",      "--ignore-case", "--column",
                              "--column=", "--no-column", "--color", "--color=", "--no-color"};
  static const Args kValued = {"--sort",        "--format", "--points-at", "--contains",
                               "--no-contains", "--merged", "--no-merged"};
  Args words;
  for (std::string_view a : rest) {
    // -n takes its count joined to it: "-n3".
    bool count = a.size() > 2 && a.starts_with("-n") && a.find_first_not_of("0123456789", 2) == a.npos;
    words.push_back(count ? std::string_view("-n") : a);
  }
  std::optional<GitWords> w = git_words(words, kFlags, kValued);
  if (!w) return true;
  bool list = std::any_of(w->options.begin(), w->options.end(),
                          [](std::string_view o) { return word_in(kListMode, o); });
  return !list && !w->operands.empty();
}

// git symbolic-ref NAME reads; with a second name it sets.
bool git_symbolic_ref_more(const Args& rest) {
  std::optional<GitWords> w = git_words(rest, {"-q", "--quiet", "--short", "--recurse", "--no-recurse"}, {});
  return !w || w->operands.size() != 1;
}

// git replace lists when bare or with -l.
bool git_replace_more(const Args& rest) {
  std::optional<GitWords> w = git_words(rest, {"-l", "--list"}, {"--format"});
  return !w || (!w->operands.empty() && !word_in(w->options, "-l") && !word_in(w->options, "--list"));
}

bool git_remote_more(const Args& rest) {
  return not_read_by_name(rest, {"-v", "--verbose"}, {}, {"", "show", "get-url"});
}
bool git_stash_more(const Args& rest) { return not_read_by_name(rest, {}, {}, {"list", "show"}); }
bool git_worktree_more(const Args& rest) { return not_read_by_name(rest, {}, {}, {"list"}); }
bool git_notes_more(const Args& rest) {
  return not_read_by_name(rest, {}, {"--ref"}, {"", "list", "show", "get-ref"});
}
bool git_sparse_checkout_more(const Args& rest) { return not_read_by_name(rest, {}, {}, {"list"}); }
bool git_rerere_more(const Args& rest) { return not_read_by_name(rest, {}, {}, {"status", "diff", "remaining"}); }
bool git_lfs_more(const Args& rest) {
  return not_read_by_name(rest, {}, {}, {"", "ls-files", "status", "env", "version"});
}

// git reflog shows unless told to expire or delete entries. git finds its
// subcommand past options it does not know, so the word counts anywhere.
bool git_reflog_more(const Args& rest) {
  return word_in(rest, "expire") || word_in(rest, "delete") || word_in(rest, "drop") || word_in(rest, "write");
}

// git submodule: its status and summary read (foreach runs a command); the
// others write the repository's settings and its modules' folders.
bool git_submodule_more(const Args& rest) {
  return not_read_by_name(rest, {"-q", "--quiet", "--cached"}, {}, {"", "status", "summary"});
}

bool git_branch_more(const Args& rest) {
  // Only listing is a read.
  static constexpr std::string_view kListing[] = {"-a",     "-r",      "-v",        "-vv",        "--all",
                                                  "--list", "--color", "--remotes", "--no-color", "--show-current"};
  for (std::string_view a : rest)
    if (std::find(std::begin(kListing), std::end(kListing), a) == std::end(kListing)) return true;
  return false;
}

bool git_bisect_more(const Args& rest) { return word_in(rest, "run"); }

// The subcommands of git with options of their own; a subcommand that starts
// with the name counts ("submodule--helper").
struct GitSubcommand {
  std::string_view name;
  bool prefix;
  OptionRules rules;
};

const GitSubcommand kGitSubcommands[] = {
    {"rebase", false, {.longs = {"--exec"}, .cluster = "x", .value_letters = "sXCS"}},
    {"grep", false, {.longs = {"--open-files-in-pager"}, .cluster = "O", .value_letters = "efABCm"}},
    {"difftool", false, {.longs = {"--extcmd"}, .cluster = "x", .value_letters = "t"}},
    {"clone", false, {.longs = {"--upload-pack", "--template", "--config"}, .cluster = "uc", .value_letters = "obj"}},
    {"init", false, {.longs = {"--template"}}},
    {"fetch", false, {.longs = {"--upload-pack", "--exec"}}},
    {"pull", false, {.longs = {"--upload-pack", "--exec"}}},
    {"ls-remote", false, {.longs = {"--upload-pack", "--exec"}}},
    {"fetch-pack", false, {.longs = {"--upload-pack", "--exec"}}},
    {"push", false, {.longs = {"--receive-pack", "--exec"}}},
    {"send-pack", false, {.longs = {"--receive-pack", "--exec"}}},
    {"archive", false, {.longs = {"--exec"}}},
    {"submodule", true, {.more = git_submodule_more}},
    {"bisect", false, {.more = git_bisect_more}},
    {"filter-branch",
     false,
     {.exact = {"--setup", "--env-filter", "--tree-filter", "--index-filter", "--parent-filter", "--msg-filter",
                "--commit-filter", "--tag-name-filter"}}},
    {"instaweb", false, {.longs = {"--httpd", "--browser"}, .cluster = "db", .value_letters = "pm"}},
    // The user's and the machine's settings, and keys that run programs.
    {"config",
     false,
     {.longs = {"--edit", "--rename-section", "--global", "--system"},
      .cluster = "e",
      .value_letters = "f",
      .more = git_config_more}},
    // Patches that write where they say, outside the folder too.
    {"apply", false, {.longs = {"--unsafe-paths"}}},
    {"branch", false, {.more = git_branch_more}},
    // The repository's shared git folder: only the reading forms are no risk.
    {"tag", false, {.more = git_tag_more}},
    {"remote", false, {.more = git_remote_more}},
    {"stash", false, {.more = git_stash_more}},
    {"worktree", false, {.more = git_worktree_more}},
    {"notes", false, {.more = git_notes_more}},
    {"reflog", false, {.more = git_reflog_more}},
    {"symbolic-ref", false, {.more = git_symbolic_ref_more}},
    {"replace", false, {.more = git_replace_more}},
    {"sparse-checkout", false, {.more = git_sparse_checkout_more}},
    {"rerere", false, {.more = git_rerere_more}},
    {"lfs", false, {.more = git_lfs_more}},
    {"fsck", false, {.longs = {"--lost-found"}}},
    {"update-ref", false, {.more = always}},
    {"pack-refs", false, {.more = always}},
    {"gc", false, {.more = always}},
    {"prune", false, {.more = always}},
    {"prune-packed", false, {.more = always}},
    {"repack", false, {.more = always}},
    {"maintenance", false, {.more = always}},
    {"commit-graph", false, {.more = always}},
    {"multi-pack-index", false, {.more = always}},
};

bool git_more(const Args& args) {
  std::optional<size_t> at = git_subcommand_at(args);
  // An option git takes before its subcommand that is not known here may
  // take the next word, and the subcommand be another than it seems.
  if (!at) return true;
  if (*at >= args.size()) return false;
  std::string_view sub = args[*at];
  Args rest(args.begin() + static_cast<long>(*at) + 1, args.end());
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

// npm's settings whose value names a program it runs, or a file of settings.
const Args kNpmRunKeys = {"script-shell", "shell",        "git",      "editor",     "browser", "viewer",
                          "node-options", "node-gyp",     "call",     "userconfig", "globalconfig"};

// npm's other settings that share a beginning with those above or with
// "global" and "location": a beginning they share names no one setting, and
// npm takes it for none of them.
const Args kNpmKnown = {"before",       "bin-links",       "ca",          "cache",           "cafile",
                        "cert",         "cidr",            "color",       "commit-hooks",    "cpu",
                        "engine-strict", "git-tag-version", "libc",        "link",            "local-address",
                        "lockfile-version", "loglevel",    "logs-dir",    "logs-max",        "long",
                        "noproxy",      "npm-version",     "scope",       "umask",           "unicode",
                        "update-notifier", "usage",        "user-agent",  "version",         "versions",
                        "force",        "include",         "package",     "production",      "access",
                        "audit",        "json",            "fund",        "save",            "save-dev"};

// npm's one-letter shorthands; a word made only of them is read as a
// cluster of them ("-gf" and "--gf" are --global --force).
constexpr std::string_view kNpmSingles = "acdfghlnpqsvwyBCDEHLOPS";

// The setting an option word of npm names, as npm reads it: any number of
// leading dashes, "no-" (twice is none), and any beginning that names one
// setting. `negated` is set for an odd count of "no-". The setting's name
// in lower case; the word's own name when it names no setting.
std::string npm_setting(std::string_view word, bool& negated) {
  std::string name = ascii_lower(word.substr(0, word.find('=')));
  size_t dashes = name.find_first_not_of('-');
  name.erase(0, dashes == std::string::npos ? name.size() : dashes);
  negated = false;
  while (name.starts_with("no-")) {
    negated = !negated;
    name.erase(0, 3);
  }
  Args risky = kNpmRunKeys;
  risky.insert(risky.end(), {"global", "location"});
  for (std::string_view key : risky) {
    if (name == key) return name;
  }
  for (std::string_view k : kNpmKnown) {
    if (name == k) return name;  // a setting of that very name
  }
  for (std::string_view key : risky) {
    if (name.empty() || !key.starts_with(name)) continue;
    // A beginning shared with a setting that is not risky names neither.
    bool shared = false;
    for (std::string_view k : kNpmKnown) shared = shared || k.starts_with(name);
    if (!shared) return std::string(key);
  }
  return name;
}

bool npm_more(const Args& args) {
  // Past "--" the words are the script's.
  Args options(args.begin(), std::find(args.begin(), args.end(), "--"));
  for (size_t i = 0; i < options.size(); ++i) {
    std::string_view a = options[i];
    if (!a.starts_with('-') || a == "-") continue;
    bool negated = false;
    std::string key = npm_setting(a, negated);
    if (key == "global" && !negated) return true;
    if (std::find(kNpmRunKeys.begin(), kNpmRunKeys.end(), key) != kNpmRunKeys.end()) return true;
    if (key == "location") {
      // Its value after '=' or as the next word: only the folder's own
      // settings stay in the folder.
      size_t eq = a.find('=');
      std::string_view value = eq != std::string_view::npos ? a.substr(eq + 1)
                               : i + 1 < options.size()    ? options[i + 1]
                                                           : std::string_view();
      if (value != "project") return true;
    }
    // A cluster of shorthands with -g (--global) or -c (--call) in it.
    std::string_view name = a.substr(0, a.find('='));
    name.remove_prefix(std::min(name.find_first_not_of('-'), name.size()));
    bool singles = !name.empty() && key == ascii_lower(name) &&
                   std::find(kNpmKnown.begin(), kNpmKnown.end(), key) == kNpmKnown.end() &&
                   name.find_first_not_of(kNpmSingles) == std::string_view::npos;
    if (singles && name.find_first_of("gc") != std::string_view::npos) return true;
  }
  std::string_view sub = first_operand(options);
  // npm config set KEY VALUE, npm set KEY=VALUE: a key that runs a program,
  // or any key written to the user's file (only --location=project stays in
  // the folder).
  if (sub == "config" || sub == "c" || sub == "set") {
    for (std::string_view a : args) {
      std::string_view head = a.substr(0, a.find('='));
      for (std::string_view k : kNpmRunKeys)
        if (head == k) return true;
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

// The long options of GNU ls and cp, for the beginnings they take.
const Args kLsOptions = {"--all",          "--almost-all",      "--author",         "--escape",
                         "--block-size",   "--ignore-backups",  "--color",          "--directory",
                         "--dired",        "--classify",        "--file-type",      "--format",
                         "--full-time",    "--group-directories-first",             "--no-group",
                         "--human-readable", "--si",            "--dereference-command-line",
                         "--dereference-command-line-symlink-to-dir",               "--hide",
                         "--hyperlink",    "--indicator-style", "--inode",          "--ignore",
                         "--kibibytes",    "--dereference",     "--numeric-uid-gid", "--literal",
                         "--hide-control-chars", "--show-control-chars", "--quote-name", "--quoting-style",
                         "--reverse",      "--recursive",       "--size",           "--sort",
                         "--time",         "--time-style",      "--tabsize",        "--width",
                         "--context",      "--zero",            "--help",           "--version"};
const Args kCpOptions = {"--archive",      "--attributes-only", "--backup",         "--copy-contents",
                         "--debug",        "--force",           "--interactive",    "--link",
                         "--dereference",  "--no-clobber",      "--no-dereference", "--preserve",
                         "--no-preserve",  "--parents",         "--recursive",      "--reflink",
                         "--remove-destination", "--sparse",    "--strip-trailing-slashes",
                         "--symbolic-link", "--suffix",         "--target-directory", "--update",
                         "--verbose",      "--one-file-system", "--context",        "--no-target-directory",
                         "--help",         "--version"};

bool ls_more(const Args& args) {
  // A recursive listing that follows links lists what they lead to.
  return (short_flag_in(args, "L") || long_taken(args, {"--dereference"}, kLsOptions)) &&
         (short_flag_in(args, "R") || long_taken(args, {"--recursive"}, kLsOptions));
}

bool cp_more(const Args& args) {
  return (short_flag_in(args, "L") || long_taken(args, {"--dereference"}, kCpOptions)) &&
         (short_flag_in(args, "rRa") || long_taken(args, {"--recursive", "--archive"}, kCpOptions));
}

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

// The long options of programs in the table below that share a beginning
// with a risky one, or are themselves a beginning of one (tar's --file of
// --files-from): with them a beginning names the option getopt takes.
const Args kMakeOptions = {"--always-make", "--directory", "--debug", "--environment-overrides", "--eval", "--file",
                           "--makefile", "--help", "--ignore-errors", "--include-dir", "--jobs", "--keep-going",
                           "--load-average", "--max-load", "--check-symlink-times", "--just-print", "--dry-run",
                           "--recon", "--old-file", "--assume-old", "--output-sync", "--print-data-base",
                           "--question", "--no-builtin-rules", "--no-builtin-variables", "--silent", "--quiet",
                           "--stop", "--touch", "--trace", "--version", "--print-directory",
                           "--no-print-directory", "--what-if", "--new-file", "--assume-new",
                           "--warn-undefined-variables"};
const Args kTarOptions = {"--file", "--checkpoint", "--to-stdout", "--totals", "--touch", "--directory", "--delete",
                          "--diff", "--append", "--atime-preserve", "--anchored", "--auto-compress", "--record-size",
                          "--recursion", "--remove-files", "--recursive-unlink", "--newer", "--newer-mtime",
                          "--numeric-owner", "--no-recursion"};
const Args kManOptions = {"--config-file", "--catman", "--path", "--pager", "--prompt", "--preprocessor", "--html",
                          "--help"};
const Args kDuOptions = {"--all", "--apparent-size", "--block-size", "--bytes", "--total", "--dereference-args",
                         "--dereference", "--files0-from", "--human-readable", "--inodes", "--si", "--count-links",
                         "--max-depth", "--null", "--separate-dirs", "--summarize", "--threshold", "--time",
                         "--time-style", "--exclude-from", "--exclude", "--one-file-system", "--no-dereference",
                         "--help", "--version"};
const Args kWcOptions = {"--bytes", "--chars", "--lines", "--files0-from", "--max-line-length", "--words",
                         "--help", "--version"};
const Args kGrepOptions = {"--devices", "--directories", "--dereference-recursive", "--recursive", "--regexp"};
const Args kSortOptions = {"--ignore-leading-blanks", "--dictionary-order", "--ignore-case", "--general-numeric-sort",
                           "--ignore-nonprinting", "--month-sort", "--human-numeric-sort", "--numeric-sort",
                           "--random-sort", "--random-source", "--reverse", "--sort", "--version-sort",
                           "--batch-size", "--check", "--compress-program", "--debug", "--files0-from", "--key",
                           "--merge", "--output", "--stable", "--buffer-size", "--field-separator",
                           "--temporary-directory", "--parallel", "--unique", "--zero-terminated", "--help",
                           "--version"};
const Args kSdiffOptions = {"--diff-program"};
const Args kPipOptions = {"--use-pep517", "--use-feature", "--upgrade", "--upgrade-strategy"};

// One row per program; a program's options are all in its row. A program
// whose row names no `known` options has every beginning of three bytes or
// more of a risky one count.
const ProgramRules kPrograms[] = {
    {"git",
     {.exact = {"--output", "--ext-diff", "-c", "--exec-path", "--stdin", "--config-env", "--git-dir"},
      .longs = {"--output", "--ext-diff", "--exec-path", "--upload-pack", "--receive-pack", "--pathspec-from-file",
                "--stdin-paths"},
      .known = {"--encoding"},
      .more = git_more}},
    // Makefile text given or chosen on the command line.
    {"make",
     {.longs = {"--eval", "--file", "--makefile"},
      .known = kMakeOptions,
      .cluster = "Ef",
      .value_letters = "CIoWjlO",
      .more = make_more}},
    {"gmake",
     {.longs = {"--eval", "--file", "--makefile"},
      .known = kMakeOptions,
      .cluster = "Ef",
      .value_letters = "CIoWjlO",
      .more = make_more}},
    {"tar",
     {.longs = {"--files-from", "--dereference", "--to-command", "--use-compress-program", "--rsh-command",
                "--rmt-command", "--info-script", "--new-volume-script", "--checkpoint-action", "--absolute-names"},
      .known = kTarOptions,
      .flags = "Th",
      .cluster = "IFP",
      .value_letters = "bCfgHKLNTVX",
      .more = tar_more}},
    {"npm", {.more = npm_more}},
    {"pnpm", {.exact = {"-g"}, .longs = {"--global"}, .more = node_tool_more}},
    {"yarn", {.exact = {"-g"}, .longs = {"--global"}, .more = node_tool_more}},
    {"bun", {.exact = {"-g"}, .longs = {"--global"}, .more = node_tool_more}},
    {"man",
     {.longs = {"--pager", "--html", "--config-file"},
      .known = kManOptions,
      .cluster = "PHC",
      .value_letters = "MprELmSseRTX"}},
    {"sdiff", {.longs = {"--diff-program"}, .known = kSdiffOptions}},
    {"diff3", {.longs = {"--diff-program"}, .known = kSdiffOptions}},
    {"rsync",
     {.longs = {"--files-from", "--copy-links", "--copy-unsafe-links", "--rsh", "--rsync-path"},
      .flags = "L",
      .cluster = "e",
      .value_letters = "BfTM"}},
    // Neither takes beginnings of options.
    {"cargo", {.exact = {"--config"}}},
    {"go", {.exact = {"-exec", "--exec", "-toolexec", "--toolexec", "-vettool", "--vettool"}, .more = go_more}},
    {"pip", {.longs = {"--user"}, .known = kPipOptions, .more = pip_more}},
    {"pip3", {.longs = {"--user"}, .known = kPipOptions, .more = pip_more}},
    {"rustup", {.more = rustup_more}},
    {"ls", {.more = ls_more}},
    {"du", {.longs = {"--dereference", "--files0-from"}, .known = kDuOptions, .flags = "L"}},
    {"wc", {.longs = {"--files0-from"}, .known = kWcOptions}},
    {"cp", {.more = cp_more}},
    {"zip", {.longs = {"--names-stdin"}, .flags = "@"}},
    {"cpio", {.more = always}},  // it reads the names it archives from its input
    {"rg",
     {.exact = {"--pre", "--pre-glob", "--hostname-bin", "-L", "--follow"},
      .longs = {"--pre", "--pre-glob", "--hostname-bin", "--follow"},
      .flags = "L"}},
    {"grep", {.longs = {"--dereference-recursive"}, .known = kGrepOptions, .flags = "R"}},
    {"find",
     {.exact = {"-L", "-H", "-follow", "-delete", "-exec", "-execdir", "-ok", "-okdir", "-fprint", "-fprint0",
                "-fprintf", "-fls", "-files0-from"}}},
    {"sort",
     {.longs = {"--output", "--compress-program", "--temporary-directory", "--files0-from"},
      .known = kSortOptions,
      .flags = "oT"}},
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

bool has_risky_option(std::string_view program, const std::vector<std::string_view>& args) {
  for (const ProgramRules& p : kPrograms) {
    if (p.program == program) return matches(p.rules, args);
  }
  return false;
}

}  // namespace pelk
