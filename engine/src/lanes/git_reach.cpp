#include "lanes/git_reach.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "lanes/git_files.h"
#include "lanes/git_words.h"
#include "lanes/path_rules.h"
#include "lanes/path_text.h"
#include "lanes/shell_rules.h"
#include "lanes/shell_tokens.h"

namespace pelk {

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string_view>;

bool any_of(const Args& args, std::initializer_list<std::string_view> options) {
  for (std::string_view a : args) {
    std::string_view head = a.substr(0, a.find('='));
    for (std::string_view o : options) {
      if (head == o) return true;
    }
  }
  return false;
}

// A short option cluster ("-p3", "-Up") that holds one of the letters.
bool short_in(const Args& args, std::string_view letters) {
  for (std::string_view a : args) {
    if (a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.find_first_of(letters, 1) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// A pathspec with magic: ":/x" and ":(top)x" take it from the top, and so
// may the other forms (":!/x", ":(top,icase)x"); a masked paren is '_'.
bool magic_pathspec(std::string_view w) {
  return w.size() >= 2 && w[0] == ':' && std::string_view("/!^(_").find(w[1]) != std::string_view::npos;
}

// The path of a revision with a path, "REV:path" or ":path" and ":0:path"
// (the index), as git takes it: from the top, or from the shell's folder when
// it begins with "./". None when the word is no such thing.
struct RevPath {
  std::string_view path;
  bool from_shell;
};

std::optional<RevPath> revision_path(std::string_view w) {
  if (w.empty() || w[0] == '-' || w.find("://") != std::string_view::npos) return std::nullopt;
  size_t colon = w.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view path = w.substr(colon + 1);
  if (colon == 0) {
    if (!path.empty() && (path[0] == '/' || path[0] == '(' || path[0] == '!' || path[0] == '^')) return std::nullopt;
    // ":0:path": a stage number.
    if (path.size() >= 2 && path[0] >= '0' && path[0] <= '3' && path[1] == ':') path.remove_prefix(2);
  }
  bool from_shell = path.starts_with("./") || path == ".";
  return RevPath{path, from_shell};
}

// True when the top-relative path (names split at '/') lies in the folder
// at `prefix` below the top.
bool under_prefix(std::string_view path, std::string_view prefix) {
  if (prefix.empty()) return true;
  std::string p;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = std::min(path.find('/', i), path.size());
    std::string_view n = path.substr(i, j - i);
    if (n == "..") return false;
    if (!n.empty() && n != ".") {
      if (!p.empty()) p += '/';
      p.append(n);
    }
    i = j + 1;
  }
  // Both read as paths from the top.
  std::string_view rest = p;
  return rest.starts_with(prefix) && (rest.size() == prefix.size() || rest[prefix.size()] == '/');
}

// True when some operand names an existing entry from the shell's folder:
// git then reads the operands from there on as paths, all inside.
bool limited_by_paths(const Args& rest, const fs::path& shell_dir) {
  auto dashes = std::find(rest.begin(), rest.end(), "--");
  if (dashes != rest.end()) return dashes + 1 != rest.end();
  for (std::string_view a : rest) {
    if (a.starts_with('-') || a.find(':') != std::string_view::npos) continue;
    struct stat st;
    if (::lstat((shell_dir / std::string(a)).c_str(), &st) == 0) return true;
  }
  return false;
}

// True when every option among the arguments (up to "--") is one known to
// show no file content in git log, reflog and show: what to list, in which
// order and form. Any other option (a patch, a stat, a merge's diff, a
// binary diff, a word diff, ...) may show what lies outside.
bool options_show_no_content(const Args& rest) {
  static constexpr std::string_view kNoContent[] = {
      "--oneline",        "--pretty",         "--format",          "--graph",          "--decorate",
      "--no-decorate",    "--max-count",      "--skip",            "--since",          "--until",
      "--after",          "--before",         "--author",          "--committer",      "--grep",
      "--all",            "--branches",       "--tags",            "--remotes",        "--reverse",
      "--date",           "--abbrev-commit",  "--no-abbrev-commit", "--abbrev",        "--first-parent",
      "--no-merges",      "--merges",         "--topo-order",      "--date-order",     "--author-date-order",
      "--color",          "--no-color",       "--left-right",      "--cherry-pick",    "--boundary",
      "--ancestry-path",  "--simplify-by-decoration",              "--source",         "--parents",
      "--children",       "--relative-date",  "--invert-grep",     "--regexp-ignore-case", "--all-match",
      "--extended-regexp", "--fixed-strings", "--perl-regexp",     "--max-parents",    "--min-parents",
      "--no-max-parents", "--no-min-parents", "--no-patch",        "--no-walk",        "--do-walk",
      "--walk-reflogs",   "--mailmap",        "--use-mailmap",     "--no-mailmap",     "--no-notes",
      "--full-history",   "--dense",          "--sparse",          "--not",            "--exclude",
      "--glob",           "--log-size",       "--no-expand-tabs",  "--encoding",       "--quiet"};
  static constexpr std::string_view kShort = "niEFPgsq";  // -n5, -i, -E, -F, -P, -g, -s, -q
  for (std::string_view a : rest) {
    if (a == "--") break;
    if (!a.starts_with('-') || a == "-") continue;
    std::string_view head = a.substr(0, a.find('='));
    if (std::find(std::begin(kNoContent), std::end(kNoContent), head) != std::end(kNoContent)) continue;
    if (a.starts_with("--")) return false;
    // "-5", "-n5", "-is": a count, or a cluster of the letters above.
    std::string_view cluster = a.substr(1);
    if (cluster.find_first_not_of("0123456789") == std::string_view::npos) continue;
    if (cluster.starts_with('n') && cluster.substr(1).find_first_not_of("0123456789") == std::string_view::npos) {
      continue;
    }
    if (cluster.find_first_not_of(kShort) != std::string_view::npos) return false;
  }
  return true;
}

// True when the subcommand, run below the repository's top, shows changes
// or names from the whole tree.
bool shows_whole_tree(std::string_view sub, const Args& rest) {
  if (sub == "diff" || sub == "whatchanged") return true;
  if (sub == "show") {
    // REV:path shows that one file (judged on its own); a commit shows its
    // whole change unless told not to, with nothing that shows it again.
    bool commit = std::none_of(rest.begin(), rest.end(), [](std::string_view a) { return !a.starts_with('-'); });
    for (std::string_view a : rest) commit = commit || (!a.starts_with('-') && a.find(':') == std::string_view::npos);
    bool no_patch = short_in(rest, "s") || any_of(rest, {"--no-patch"});
    return commit && !(no_patch && options_show_no_content(rest));
  }
  if (sub == "log" || sub == "reflog") return !options_show_no_content(rest);
  if (sub == "stash") return std::find(rest.begin(), rest.end(), "show") != rest.end();
  if (sub == "status") return short_in(rest, "v") || any_of(rest, {"--verbose"});
  if (sub == "ls-tree") return any_of(rest, {"--full-tree"});
  return false;
}

bool piece_reads_outside(std::string_view piece, std::string_view prefix, const fs::path& shell_dir) {
  Args words = command_words(piece);
  size_t i = 0;
  while (i < words.size() && is_assignment(words[i])) ++i;
  if (i >= words.size() || program_name(words[i]) != "git") return false;
  Args args(words.begin() + static_cast<long>(i) + 1, words.end());
  std::optional<size_t> at = git_subcommand_at(args);
  if (!at || *at >= args.size()) return false;  // the option readers ask about these
  std::string_view sub = args[*at];
  Args rest(args.begin() + static_cast<long>(*at) + 1, args.end());
  const bool below = !prefix.empty();
  bool after_dashes = false;
  for (std::string_view a : rest) {
    if (a == "--") {
      after_dashes = true;
      continue;
    }
    if (below && magic_pathspec(a)) return true;
    if (after_dashes) continue;
    if (std::optional<RevPath> rp = revision_path(a)) {
      if (rp->from_shell) continue;  // words_stay_inside keeps "./" from climbing
      if (!under_prefix(rp->path, prefix)) return true;
    }
  }
  return below && shows_whole_tree(sub, rest) && !limited_by_paths(rest, shell_dir);
}

}  // namespace

bool git_reads_outside(std::string_view masked, const fs::path& folder, const fs::path& shell_dir) {
  bool any_git = false;
  for (std::string_view piece : command_pieces(masked)) {
    for (std::string_view w : command_words(piece)) {
      if (program_name(w) == "git") any_git = true;
    }
  }
  if (!any_git) return false;
  std::optional<std::string> canon = canonical_text(folder);
  if (!canon) return false;
  std::optional<std::string> top = repository_top(*canon);
  if (!top) return false;
  std::optional<std::string_view> prefix = relative_text(*canon, *top);
  if (!prefix) return false;
  const fs::path& base = shell_dir.empty() ? folder : shell_dir;
  for (std::string_view piece : command_pieces(masked)) {
    if (piece_reads_outside(piece, *prefix, base)) return true;
  }
  return false;
}

}  // namespace pelk
