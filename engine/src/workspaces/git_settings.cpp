#include "workspaces/git_settings.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string_view>
#include <system_error>

#include "base/text.h"
#include "base/text_file.h"
#include "workspaces/engine_path.h"
#include "workspaces/git.h"
#include "workspaces/paths.h"

namespace pelk {
namespace fs = std::filesystem;

namespace {

// A global ignore file larger than this is no person's list: none is kept.
constexpr size_t kIgnoreLimit = 1u << 20;
// The longest the read of the user's settings may take.
constexpr int kReadLimitMs = 10000;

// What `git lfs install` writes after the program, by command key (older
// versions give the file without "--"; --skip-smudge adds "--skip").
const std::map<std::string, std::vector<std::string_view>, std::less<>> kLfsCommands = {
    {"clean", {"clean -- %f", "clean %f"}},
    {"smudge", {"smudge -- %f", "smudge %f", "smudge --skip -- %f", "smudge --skip %f"}},
    {"process", {"filter-process", "filter-process --skip"}},
};

// `v` as a settings file holds a value: in double quotes, with backslashes,
// quotes, tabs and line ends escaped; none when it has another control character.
std::optional<std::string> config_value(std::string_view v) {
  std::string out = "\"";
  for (char ch : v) {
    if (ch == '\\' || ch == '"') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
      return std::nullopt;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// `word` as one word of the shell that git runs a filter's command in.
std::string shell_word(std::string_view word) {
  std::string out = "'";
  for (char ch : word) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// The words after the program of a filter command whose program is the
// git-lfs `lfs` (by name, found on PATH, or by a path that leads to it),
// joined by single spaces; none for any other program.
std::optional<std::string> lfs_arguments(std::string_view command, const std::string& lfs) {
  const std::vector<std::string_view> words = split_at_any(command, " \t");
  if (words.empty()) return std::nullopt;
  const std::string program(words[0]);
  if (program != "git-lfs" && (program[0] != '/' || canon_or_as_is(program).string() != lfs)) return std::nullopt;
  std::string args;
  for (size_t w = 1; w < words.size(); ++w) args += (w > 1 ? " " : "") + std::string(words[w]);
  return args;
}

bool is_true(const std::optional<std::string>& v) {
  if (!v) return true;  // a bare key
  const std::string l = ascii_lower(trim(*v));
  return l == "true" || l == "yes" || l == "on" || l == "1";
}

// The settings of `git config --null --list`: "key\nvalue" (or a bare "key")
// each ended by a NUL; with `origins`, each after the file it comes from
// ("file:<path>", NUL-ended), which goes into `origins`.
std::vector<GitSetting> parse_list(std::string_view listing, std::vector<std::string>* origins = nullptr) {
  std::vector<GitSetting> out;
  while (!listing.empty()) {
    size_t end = listing.find('\0');
    if (origins) {
      if (end == std::string_view::npos) break;
      std::string_view origin = listing.substr(0, end);
      origins->emplace_back(origin.rfind("file:", 0) == 0 ? origin.substr(5) : std::string_view());
      listing.remove_prefix(end + 1);
      end = listing.find('\0');
    }
    std::string_view entry = listing.substr(0, end);
    size_t nl = entry.find('\n');
    if (nl == std::string_view::npos)
      out.emplace_back(std::string(entry), std::nullopt);
    else
      out.emplace_back(std::string(entry.substr(0, nl)), std::string(entry.substr(nl + 1)));
    if (end == std::string_view::npos) break;
    listing.remove_prefix(end + 1);
  }
  if (origins) origins->resize(out.size());
  return out;
}

// The file an include names (`path`, in the file `origin`), as git finds it:
// "~/" below the home, a relative path beside the including file.
fs::path included_file(const std::string& path, const std::string& origin) {
  const char* home = std::getenv("HOME");
  if (path.rfind("~/", 0) == 0) return home && *home ? fs::path(home) / path.substr(2) : fs::path();
  if (!path.empty() && path[0] == '/') return path;
  if (origin.empty() || path.empty()) return {};
  return fs::path(origin).parent_path() / path;
}

// The condition of an "includeif.<condition>.path" key when it is one on
// the repository's git folder ("gitdir:" or "gitdir/i:"), written so that it
// means the same in the engine's file: a pattern relative to the including
// file ("./") made whole.
std::optional<std::string> folder_condition(std::string_view key, const std::string& origin) {
  constexpr std::string_view kPrefix = "includeif.", kSuffix = ".path";
  if (key.size() <= kPrefix.size() + kSuffix.size() || key.rfind(kPrefix, 0) != 0 ||
      key.substr(key.size() - kSuffix.size()) != kSuffix)
    return std::nullopt;
  std::string_view cond = key.substr(kPrefix.size(), key.size() - kPrefix.size() - kSuffix.size());
  for (std::string_view kind : {"gitdir:", "gitdir/i:"}) {
    if (cond.rfind(kind, 0) != 0) continue;
    std::string_view pattern = cond.substr(kind.size());
    if (pattern.rfind("./", 0) == 0) {
      if (origin.empty()) return std::nullopt;
      return std::string(kind) + (fs::path(origin).parent_path() / pattern.substr(2)).string() +
             (pattern.back() == '/' ? "/" : "");
    }
    return std::string(cond);
  }
  return std::nullopt;
}

// The user.name and user.email an included file sets (its own includes
// followed), read as values only; none when it sets neither or can't be read.
std::vector<GitSetting> identity_in(const fs::path& file, const fs::path& data) {
  GitCommand read = git_command(data);
  read.arg({"config", "--file", file.string(), "--includes", "--null", "--list"});
  read.timeout_ms = kReadLimitMs;
  auto listing = run_git(read);
  std::vector<GitSetting> out;
  if (!listing) return out;
  for (auto& [key, value] : parse_list(*listing))
    if ((key == "user.name" || key == "user.email") && value) out.emplace_back(key, value);
  return out;
}

// The global ignore file git would read for the user: the one the settings
// name (an absolute path, or one below the home), else XDG's.
fs::path user_ignore_file(const std::vector<GitSetting>& user) {
  std::optional<std::string> named;
  for (const auto& [key, value] : user)
    if (key == "core.excludesfile" && value) named = *value;
  const char* home = std::getenv("HOME");
  if (named) {
    if (named->rfind("~/", 0) == 0 && home && *home) return fs::path(home) / named->substr(2);
    if (!named->empty() && (*named)[0] == '/') return *named;
    return {};
  }
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return fs::path(xdg) / "git/ignore";
  if (home && *home) return fs::path(home) / ".config/git/ignore";
  return {};
}

}  // namespace

std::string engine_git_settings(const std::vector<GitSetting>& user, const std::optional<std::string>& lfs,
                                const fs::path& ignore, const std::vector<ConditionalIdentity>& identities) {
  std::optional<std::string> name, email, branch;
  std::vector<std::string> safe;
  std::map<std::string, std::string> lfs_commands;
  bool lfs_sound = lfs.has_value(), lfs_required = false;
  for (const auto& [key, value] : user) {
    if (key == "user.name") name = value;
    else if (key == "user.email") email = value;
    else if (key == "init.defaultbranch") branch = value;
    else if (key == "safe.directory" && value) safe.push_back(*value);
    else if (key == "filter.lfs.required") lfs_required = is_true(value);
    else if (key.rfind("filter.lfs.", 0) == 0) {
      auto forms = kLfsCommands.find(std::string_view(key).substr(11));
      if (forms == kLfsCommands.end()) continue;  // no other key of the filter is kept
      std::optional<std::string> args = value && lfs ? lfs_arguments(*value, *lfs) : std::nullopt;
      bool known = false;
      for (std::string_view f : forms->second) known = known || (args && *args == f);
      // A command the user's git-lfs didn't write: the filter is left out whole.
      if (!known) lfs_sound = false;
      else lfs_commands[forms->first] = *args;
    }
  }

  std::string out =
      "# The engine's own git settings, written at its start: what its git runs\n"
      "# read in place of the user's global settings. Changes here are lost.\n";
  auto put = [&out](std::string_view section, std::string_view key, const std::optional<std::string>& value) {
    if (value) out += "[" + std::string(section) + "]\n\t" + std::string(key) + " = " + *value + "\n";
  };
  if (name) put("user", "name", config_value(*name));
  if (email) put("user", "email", config_value(*email));
  // After the identity: in a repository a condition holds for, its values win.
  for (const auto& id : identities) {
    auto cond = config_value(id.condition), file = config_value(id.file.string());
    if (cond && file) out += "[includeIf " + *cond + "]\n\tpath = " + *file + "\n";
  }
  if (branch) put("init", "defaultBranch", config_value(*branch));
  for (const auto& s : safe) put("safe", "directory", config_value(s));
  if (lfs_sound && !lfs_commands.empty()) {
    for (const auto& [key, args] : lfs_commands) put("filter \"lfs\"", key, config_value(shell_word(*lfs) + " " + args));
    if (lfs_required) put("filter \"lfs\"", "required", "true");
  }
  put("core", "attributesFile", "/dev/null");
  put("core", "excludesFile", config_value(ignore.string()).value_or("/dev/null"));
  return out;
}

Status use_own_git_settings(const fs::path& data_dir) {
  std::error_code ec;
  const fs::path data = fs::absolute(data_dir, ec).lexically_normal();
  use_git_settings_file({});
  GitCommand read = git_command(data);
  read.arg({"config", "--global", "--includes", "--show-origin", "--null", "--list"});
  // A settings file or an include that never ends (a FIFO) must not hold
  // up the start.
  read.timeout_ms = kReadLimitMs;
  // Without global settings git fails the read: nothing is kept.
  auto listing = run_git(read);
  std::vector<std::string> origins;
  const std::vector<GitSetting> user = listing ? parse_list(*listing, &origins) : std::vector<GitSetting>{};

  // The identities that includes give repositories under a folder: each
  // with the values of its file that no later setting of the user's own
  // file overrides, copied into a file of the engine's.
  std::vector<std::pair<std::string, std::vector<GitSetting>>> conditional;
  for (size_t i = 0; i < user.size(); ++i) {
    const auto& [key, value] = user[i];
    if (key == "user.name" || key == "user.email") {
      for (auto& [cond, values] : conditional)
        values.erase(std::remove_if(values.begin(), values.end(), [&](const GitSetting& v) { return v.first == key; }),
                     values.end());
      continue;
    }
    auto cond = value ? folder_condition(key, origins[i]) : std::nullopt;
    if (!cond) continue;
    fs::path file = included_file(*value, origins[i]);
    if (file.empty()) continue;
    conditional.emplace_back(*cond, identity_in(file, data));
  }
  std::vector<ConditionalIdentity> identities;
  for (size_t n = 0; n < conditional.size(); ++n) {
    const auto& [cond, values] = conditional[n];
    std::string text;
    for (const auto& [key, value] : values)
      if (auto v = config_value(*value)) text += "[user]\n\t" + key.substr(5) + " = " + *v + "\n";
    if (text.empty()) continue;
    fs::path file = data / ("identity-" + std::to_string(n + 1));
    if (auto st = write_private_file(file, text); !st) return Error(st.error().text + ": " + file.string());
    identities.push_back({cond, file});
  }

  const fs::path ignore = data / "gitignore", config = data / "gitconfig";
  std::string patterns;
  if (fs::path from = user_ignore_file(user); !from.empty())
    patterns = read_regular_file(from, kIgnoreLimit + 1).value_or("");
  if (patterns.size() > kIgnoreLimit) patterns.clear();
  if (auto st = write_private_file(ignore, patterns); !st) return Error(st.error().text + ": " + ignore.string());

  std::optional<std::string> lfs;
  if (auto found = find_engine_program("git-lfs")) lfs = *found;
  if (auto st = write_private_file(config, engine_git_settings(user, lfs, ignore, identities)); !st)
    return Error(st.error().text + ": " + config.string());
  use_git_settings_file(config);
  return {};
}

}  // namespace pelk
