#include "lanes/git_ref_writes.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "lanes/git_words.h"
#include "lanes/path_rules.h"
#include "lanes/shell_rules.h"

namespace pelk {

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string_view>;

// fetch's options that fetch only into FETCH_HEAD and the remote-tracking
// refs its settings name. Left out, so that they are asked: --update-head-ok
// (-u), --refmap, --prune-tags (-P) and --stdin, which may write or delete
// the repository's own branches and tags.
const Args kFetchFlags = {
    "--all",         "--no-all",          "-a",           "--append",       "--atomic",
    "-f",            "--force",           "--multiple",   "-t",             "--tags",
    "--no-tags",     "-n",                "-p",           "--prune",        "--no-prune",
    "-v",            "--verbose",         "-q",           "--quiet",        "--progress",
    "--no-progress", "--dry-run",         "--porcelain",  "--write-fetch-head", "--no-write-fetch-head",
    "-k",            "--keep",            "--unshallow",  "--update-shallow", "-4",
    "--ipv4",        "-6",                "--ipv6",       "--show-forced-updates", "--no-show-forced-updates",
    "--auto-maintenance", "--no-auto-maintenance", "--auto-gc", "--no-auto-gc", "--write-commit-graph",
    "--no-write-commit-graph", "--prefetch", "--set-upstream", "--negotiate-only", "--recurse-submodules",
    "--recurse-submodules=", "--no-recurse-submodules"};
const Args kFetchValued = {"-j",        "--jobs",          "--depth",           "--deepen",
                           "--shallow-since", "--shallow-exclude", "-o",        "--server-option",
                           "--negotiation-tip", "--filter", "--recurse-submodules-default",
                           "--submodule-prefix", "--upload-pack"};

// pull's own options, which it hands to merge or rebase.
const Args kPullFlags = {
    "-r",           "--rebase",         "--rebase=",      "--no-rebase",      "--stat",
    "--no-stat",    "--summary",        "--no-summary",   "--log",            "--log=",
    "--no-log",     "--signoff",        "--no-signoff",   "--squash",         "--no-squash",
    "--commit",     "--no-commit",      "--edit",         "--no-edit",
    "--ff",         "--no-ff",          "--ff-only",      "--verify",         "--no-verify",
    "--verify-signatures", "--no-verify-signatures", "--autostash", "--no-autostash", "-S",
    "--gpg-sign",   "--gpg-sign=",      "--no-gpg-sign",  "--allow-unrelated-histories"};
const Args kPullValued = {"-s", "--strategy", "-X", "--strategy-option", "--cleanup"};

const Args kPushFlags = {
    "--all",        "--branches",       "--mirror",       "-d",               "--delete",
    "--tags",       "-n",               "--dry-run",      "--porcelain",      "-f",
    "--force",      "--force-with-lease", "--force-with-lease=", "--no-force-with-lease", "--force-if-includes",
    "--no-force-if-includes", "--thin", "--no-thin",      "-u",               "--set-upstream",
    "--progress",   "--no-progress",    "--prune",        "--no-verify",      "--verify",
    "--follow-tags", "--no-follow-tags", "--signed",      "--signed=",        "--no-signed",
    "--atomic",     "--no-atomic",      "-4",             "--ipv4",           "-6",
    "--ipv6",       "-q",               "--quiet",        "-v",               "--verbose",
    "--no-recurse-submodules"};
const Args kPushValued = {"--repo", "-o", "--push-option", "--receive-pack", "--exec", "--recurse-submodules"};

// True when git takes the remote word for a repository on this machine: the
// repository itself ("."), a path, a file: URL, or a bare name that a path
// in the shell's folder bears (git looks for a path when no remote has the
// name). A name the masking may have changed counts as a path.
bool names_local_repository(std::string_view word, const fs::path& shell_dir) {
  std::string lower = ascii_lower(word);
  if (word.empty() || lower.starts_with("file:")) return true;
  if (word.find("://") != std::string_view::npos) return false;  // a URL of another scheme
  size_t colon = word.find(':'), slash = word.find('/');
  if (colon != std::string_view::npos && colon < slash) return false;  // host:path, over ssh
  if (slash != std::string_view::npos || word.starts_with('.') || word.starts_with('~')) return true;
  if (word.find('_') != std::string_view::npos ||
      word.find_first_not_of("0123456789") == std::string_view::npos) {
    return true;
  }
  std::error_code ec;
  for (std::string name : {std::string(word), std::string(word) + ".git"}) {
    if (fs::symlink_status(shell_dir / name, ec).type() != fs::file_type::not_found) return true;
  }
  return false;
}

// True when a fetch or pull refspec writes a local ref: one with a
// destination after ':' ("+HEAD:main"), or git's "tag NAME".
bool refspec_has_destination(std::string_view spec) {
  if (spec == "tag") return true;
  size_t colon = spec.find(':');
  return colon != std::string_view::npos && colon + 1 < spec.size();
}

// The values of push's --repo, which name the remote when no operand does.
Args repo_values(const Args& rest) {
  Args out;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--") break;
    if (rest[i] == "--repo" && i + 1 < rest.size()) out.push_back(rest[i + 1]);
    if (rest[i].starts_with("--repo=")) out.push_back(rest[i].substr(7));
  }
  return out;
}

// git's words from `sub` on, for fetch, pull or push; `base` is where git
// stands.
bool transfer_writes_own_refs(std::string_view sub, const Args& rest, const fs::path& base) {
  Args flags = kFetchFlags, valued = kFetchValued;
  if (sub == "pull") {
    flags.insert(flags.end(), kPullFlags.begin(), kPullFlags.end());
    valued.insert(valued.end(), kPullValued.begin(), kPullValued.end());
  } else if (sub == "push") {
    flags = kPushFlags;
    valued = kPushValued;
  }
  std::optional<GitWords> w = git_words(rest, flags, valued);
  if (!w) return true;
  Args remotes = sub == "push" ? repo_values(rest) : Args();
  const bool multiple = std::find(w->options.begin(), w->options.end(), "--multiple") != w->options.end();
  // With --multiple every operand is a remote.
  size_t named = multiple ? w->operands.size() : std::min<size_t>(1, w->operands.size());
  remotes.insert(remotes.end(), w->operands.begin(), w->operands.begin() + static_cast<long>(named));
  for (std::string_view r : remotes)
    if (names_local_repository(r, base)) return true;
  if (sub == "push") return false;  // its refspecs name the remote's refs
  auto given = [&](std::string_view a, std::string_view b) {
    return std::find(w->options.begin(), w->options.end(), a) != w->options.end() ||
           std::find(w->options.begin(), w->options.end(), b) != w->options.end();
  };
  // Tags fetched by force move the local tags of the same names.
  if (given("-f", "--force") && given("-t", "--tags")) return true;
  return std::any_of(w->operands.begin() + static_cast<long>(named), w->operands.end(), refspec_has_destination);
}

bool piece_writes_own_refs(std::string_view piece, const fs::path& shell_dir) {
  Args words = command_words(piece);
  // Every word that names git, behind assignments and wrappers too.
  for (size_t k = 0; k < words.size(); ++k) {
    if (program_name(words[k]) != "git") continue;
    Args args(words.begin() + static_cast<long>(k) + 1, words.end());
    std::optional<size_t> at = git_subcommand_at(args);
    if (!at || *at >= args.size()) continue;  // the option readers ask about these
    std::string_view sub = args[*at];
    if (sub != "fetch" && sub != "pull" && sub != "push") continue;
    // Where git stands: -C moves it, each one from where the last left it.
    fs::path base = shell_dir;
    for (size_t i = 0; i + 1 < *at; ++i)
      if (args[i] == "-C") base /= std::string(args[++i]);
    Args rest(args.begin() + static_cast<long>(*at) + 1, args.end());
    if (transfer_writes_own_refs(sub, rest, base)) return true;
  }
  return false;
}

}  // namespace

bool git_writes_own_refs(std::string_view masked, const fs::path& shell_dir) {
  for (std::string_view piece : command_pieces(masked))
    if (piece_writes_own_refs(piece, shell_dir)) return true;
  return false;
}

}  // namespace pelk
