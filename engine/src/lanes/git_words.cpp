/*
 * Splits a git call's words the way git's own option parsers do. git_subcommand_at steps over
 * git's global options to find where the subcommand stands. git_words then splits the subcommand's
 * words into options and operands, using the flag and valued-option lists the caller gives. Both
 * give none when an option is in no list, so callers treat the call as unknown.
 */
#include "lanes/git_words.h"

#include <algorithm>

namespace pelk {

std::optional<GitWords> git_words(const std::vector<std::string_view>& words,
                                  const std::vector<std::string_view>& flags,
                                  const std::vector<std::string_view>& valued, bool stop) {
  GitWords out;
  bool options_end = false;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view a = words[i];
    // With `stop`, the loop ends at the first operand, so `out` holds only the options before it
    // plus that one word.
    if (options_end || !a.starts_with('-') || a == "-") {
      out.operands.push_back(a);
      if (stop) break;
      continue;
    }
    if (a == "--" || a == "--end-of-options") {
      // With `stop`, a "--" that comes before any operand gives none.
      if (stop) return std::nullopt;
      options_end = true;
      continue;
    }
    // A flag entry ending in '=' matches by prefix: "--rebase=" covers "--rebase=merges".
    bool known = std::any_of(flags.begin(), flags.end(), [a](std::string_view f) {
      return a == f || (f.ends_with('=') && a.starts_with(f));
    });
    for (std::string_view v : valued) {
      if (a == v) {
        known = true;
        // Skips the next word as this option's value whatever it is. For ["-j","4","origin"] the
        // option is "-j" and the only operand is "origin".
        ++i;  // its value
      } else if (a.size() > v.size() && a.starts_with(v) && a[v.size()] == '=') {
        known = true;
      }
    }
    if (!known) return std::nullopt;
    // Kept without its value, so "--log=5" is recorded as "--log" and callers can compare it to
    // the list entries.
    out.options.push_back(a.substr(0, a.find('=')));
  }
  return out;
}

std::optional<size_t> git_subcommand_at(const std::vector<std::string_view>& args) {
  // git's own options, compared whole as git does: it takes no beginnings.
  // Some are hidden from its usage (--shallow-file, --super-prefix).
  static constexpr std::string_view kFlags[] = {
      "-p",           "--paginate",          "-P",                 "--no-pager",        "--no-replace-objects",
      "--bare",       "--literal-pathspecs", "--glob-pathspecs",   "--noglob-pathspecs", "--icase-pathspecs",
      "--no-optional-locks", "--no-lazy-fetch", "--no-advice",     "--html-path",       "--man-path",
      "--info-path",  "--exec-path"};
  static constexpr std::string_view kValued[] = {"-C",          "-c",           "--git-dir",   "--work-tree",
                                                 "--namespace", "--super-prefix", "--config-env", "--shallow-file",
                                                 "--attr-source"};
  static constexpr std::string_view kJoined[] = {"--git-dir=",   "--work-tree=", "--namespace=", "--super-prefix=",
                                                 "--config-env=", "--exec-path=", "--list-cmds=", "--attr-source="};
  size_t i = 0;
  while (i < args.size() && args[i].starts_with('-')) {
    std::string_view a = args[i];
    // git reads these as the help and version subcommands.
    if (a == "-h" || a == "--help" || a == "-v" || a == "--version") return i;
    if (std::find(std::begin(kValued), std::end(kValued), a) != std::end(kValued)) {
      // May step past the end when the value is missing. For ["-C"], i becomes 2; the return below
      // clamps it to 1, meaning no subcommand.
      i += 2;
      continue;
    }
    bool known = std::find(std::begin(kFlags), std::end(kFlags), a) != std::end(kFlags) ||
                 std::any_of(std::begin(kJoined), std::end(kJoined), [a](std::string_view j) { return a.starts_with(j); });
    if (!known) return std::nullopt;
    ++i;
  }
  return std::min(i, args.size());
}

}  // namespace pelk
