#include "lanes/data_reach.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lanes/glob_reach.h"
#include "lanes/path_rules.h"
#include "lanes/path_text.h"
#include "lanes/shell_tokens.h"

namespace pelk {

namespace fs = std::filesystem;

namespace {

// More folders than this to take relative words from, and the command's
// folder counts as unknown.
constexpr size_t kMaxFolders = 16;

// The words of one command looked at, at most, those of quoted commands in
// it included.
constexpr size_t kMaxWords = 512;

// How deep quoted commands inside quoted commands are read.
constexpr int kMaxInner = 3;

// Folder entries listed to see where a wildcard leads, at most per command;
// past them the rest of the folders a pattern matches is not looked into (a
// glob over a big tree is no reason to ask).
constexpr size_t kMaxListed = 4096;

// How many wildcards deep a pattern is followed through the folders it matches.
constexpr int kMaxGlobDepth = 4;

// Brace alternatives of one word looked at, at most.
constexpr size_t kMaxAlternatives = 64;

// True when a word holds white space or an operator: quoted, it may be a
// command for a shell (sh -c '...', eval "...").
bool may_be_command(std::string_view text) {
  return text.find_first_of(" \t\n;&|<>()`") != std::string_view::npos;
}

std::vector<std::string_view> split_components(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool has_glob(std::string_view pattern_part) {
  for (size_t i = 0; i < pattern_part.size(); ++i) {
    char c = pattern_part[i];
    if (c == '\\') ++i;
    else if (c == '*' || c == '?' || c == '[') return true;
  }
  return false;
}

std::string unescape(std::string_view pattern_part) {
  std::string out;
  for (size_t i = 0; i < pattern_part.size(); ++i) {
    if (pattern_part[i] == '\\' && i + 1 < pattern_part.size()) ++i;
    out += pattern_part[i];
  }
  return out;
}

// "~" and "$HOME" at the front of a word stand for the home folder.
std::optional<std::string> expand_home(std::string_view word, bool tilde) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  for (std::string_view lead : {"$HOME", "${HOME}", "~"}) {
    if (lead == "~" && !tilde) continue;
    if (!word.starts_with(lead)) continue;
    std::string_view rest = word.substr(lead.size());
    if (!rest.empty() && rest[0] != '/') continue;
    if (rest.find('$') != std::string_view::npos) return std::nullopt;
    return std::string(home) + std::string(rest);
  }
  return std::nullopt;
}

// The data folder's canonical form; a folder that does not exist yet is
// taken as written.
std::string canonical_data_dir(const fs::path& data_dir) {
  std::optional<std::string> canon = canonical_text(data_dir);
  std::string text = canon.value_or(data_dir.lexically_normal().string());
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

class Judge {
 public:
  Judge(const fs::path& start_dir, const fs::path& data_dir, bool data_dir_canonical) {
    data_ = data_dir_canonical ? data_dir.native() : canonical_data_dir(data_dir);
    if (auto start = resolve_tool_text("/", start_dir.string())) folders_.push_back(*start);
    else unknown_ = true;
  }

  DataReach run(std::string_view command) {
    if (reaches_in(command, 0)) return DataReach::Yes;
    return unknown_ ? DataReach::Unknown : DataReach::No;
  }

 private:
  // True when a word of the command, or of a quoted command inside it, leads
  // into the data folder.
  bool reaches_in(std::string_view command, int inner) {
    std::vector<ShellToken> tokens = shell_tokens(command);
    if (words_ + tokens.size() > kMaxWords) {
      // Each word costs a look at the file system; past the bound the rest
      // is not looked at, and the commander is asked. A quoted text is a
      // command only maybe (a long commit message is none): its words past
      // the bound are passed over.
      tokens.resize(kMaxWords - std::min(words_, kMaxWords));
      if (inner == 0) unknown_ = true;
    }
    words_ += tokens.size();
    for (size_t i = 0; i < tokens.size(); ++i) {
      const ShellToken& t = tokens[i];
      if (reaches(t)) return true;
      follow_moves(tokens, i);
      // The shell of sh -c '...' or eval "..." reads the quoted text again.
      if (t.quoted && may_be_command(t.text) && inner < kMaxInner && reaches_in(t.text, inner + 1)) return true;
    }
    return false;
  }

  // True when the word at `i` is a cd or pushd that the shell runs itself:
  // at a command's place, or behind builtin, command or eval.
  static bool is_move(const std::vector<ShellToken>& tokens, size_t i) {
    const ShellToken& t = tokens[i];
    if (t.quoted || (t.text != "cd" && t.text != "pushd")) return false;
    if (t.command) return true;
    for (size_t j = i; j-- > 0;) {
      const ShellToken& w = tokens[j];
      if (w.quoted || w.unknown) return false;
      bool option = w.text.size() > 1 && w.text[0] == '-';  // command -p cd
      if (!option && w.text != "builtin" && w.text != "command" && w.text != "eval") return false;
      if (!option && w.command) return true;
    }
    return false;
  }

  // cd and pushd at a command's place, and -C/--directory/--chdir options,
  // add the folder they name to those relative words are taken from.
  void follow_moves(const std::vector<ShellToken>& tokens, size_t i) {
    const ShellToken& t = tokens[i];
    auto next = [&](size_t j) -> const ShellToken* {
      return j < tokens.size() && !tokens[j].command ? &tokens[j] : nullptr;
    };
    if (is_move(tokens, i)) {
      size_t j = i + 1;
      while (next(j) && next(j)->text.size() > 1 && next(j)->text[0] == '-') ++j;
      const ShellToken* target = next(j);
      if (!target) {
        move_to(ShellToken{"~", "~", false, false, true});
      } else if (target->text == "-" || target->text.starts_with('+')) {
        unknown_ = true;  // the folder before, or one from the stack
      } else {
        move_to(*target);
      }
      return;
    }
    if (t.text == "-C" || t.text == "--directory" || t.text == "--chdir") {
      if (const ShellToken* target = next(i + 1)) move_to(*target);
      return;
    }
    for (std::string_view lead : {"--directory=", "--chdir=", "-C"}) {
      if (t.text.size() > lead.size() && t.text.starts_with(lead)) {
        ShellToken rest = t;
        rest.text = t.text.substr(lead.size());
        rest.tilde = false;
        move_to(rest);
        return;
      }
    }
  }

  void move_to(const ShellToken& target) {
    std::optional<std::string> home = expand_home(target.text, target.tilde);
    if (target.glob || (target.unknown && !home) || (target.tilde && !home)) {
      unknown_ = true;
      return;
    }
    std::string text = home ? *home : target.text;
    if (text.empty()) return;
    size_t count = folders_.size();
    for (size_t k = 0; k < count && !unknown_; ++k) {
      std::optional<std::string> p = resolve_tool_text(folders_[k], text);
      if (!p) continue;
      if (folders_.size() >= kMaxFolders) unknown_ = true;
      else folders_.push_back(std::move(*p));
      if (text[0] == '/') break;
    }
  }

  // True when a form of the word leads into the data folder: the whole
  // word, its value after '=', and for a short option cluster the rest after
  // each of its letters.
  bool reaches(const ShellToken& t) {
    if (t.brace && !t.unknown) {
      // Each brace alternative is a word of its own.
      std::vector<std::string> alternatives;
      if (!expand_braces(t.pattern, alternatives, kMaxAlternatives)) {
        unknown_ = true;
      } else if (alternatives.size() > 1) {
        for (const std::string& a : alternatives) {
          ShellToken one = t;
          one.brace = false;
          one.glob = has_glob(a);
          one.pattern = a;
          one.text = unescape(a);
          if (reaches(one)) return true;
        }
        return false;
      }
    }
    std::string_view source = t.glob ? std::string_view(t.pattern) : std::string_view(t.text);
    if (source.empty()) return false;
    // A command word without a slash is looked up on PATH, not read as a path.
    if (t.command && source.find('/') == std::string_view::npos) return false;
    std::optional<std::string> home = expand_home(source, t.tilde);
    if (home) source = *home;
    else if (t.unknown || t.tilde) return false;
    auto check = [&](std::string_view name) { return t.glob ? pattern_reaches(name) : name_reaches(name); };
    if (check(source)) return true;
    size_t eq = source.find('=');
    if (eq != std::string_view::npos && check(source.substr(eq + 1))) return true;
    if (!t.glob && source.size() > 2 && source[0] == '-' && source[1] != '-') {
      // The rest of a short option cluster after each letter; a rest without
      // a slash is judged by its spelling alone (a link named like the rest of
      // a cluster is not worth a look at every option).
      for (size_t k = 2; k < source.size(); ++k) {
        std::string_view rest = source.substr(k);
        if (rest.find('/') != std::string_view::npos ? name_reaches(rest) : spelled_in_data(rest)) return true;
      }
    }
    return false;
  }

  // A plain name in one of the folders that is the data folder or lies in it.
  bool spelled_in_data(std::string_view name) {
    for (const std::string& folder : folders_) {
      std::string joined = folder == "/" ? "/" : folder + "/";
      joined.append(name);
      if (name != ".." && text_is_inside(data_, joined)) return true;
    }
    return false;
  }

  bool name_reaches(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return false;
    // /proc/self/cwd is where the command stands: each folder it may be in.
    if (name[0] == '/' && !name.starts_with("/proc/")) return lands_in_data("/", name);
    for (const std::string& folder : folders_)
      if (lands_in_data(folder, name)) return true;
    return false;
  }

  // `folder` is canonical (or the canonical part of a path that does not
  // exist yet).
  bool lands_in_data(const std::string& folder, std::string_view name) {
    std::optional<std::string> p = where(folder, name);
    if (p && text_is_inside(data_, *p)) return true;
    if (name.find("..") == std::string_view::npos) return false;
    // Where a ".." after a link really leads: the kernel's reading, which the
    // shell's programs get.
    std::string joined = name[0] == '/' ? std::string(name) : folder + "/" + std::string(name);
    std::optional<std::string> real = canonical_text(joined);
    return real && text_is_inside(data_, *real);
  }

  // Where `name` leads from the canonical `folder`: its names are looked at
  // one by one, without following anything, as long as they exist and are no
  // link; from the first that does not exist on the rest is read as written,
  // and at the first link the whole is resolved (resolve_tool_text). One
  // lstat per existing name, so a word that names nothing costs one.
  std::optional<std::string> where(const std::string& folder, std::string_view name) {
    std::string p = name[0] == '/' ? "/" : folder;
    bool missing = false;  // a name on the way does not exist: the rest is read as written
    for (std::string_view n : split_components(name)) {
      if (n == ".") continue;
      if (n == "..") {
        // p is canonical, or written past what exists: its parent is the one written.
        size_t slash = p.rfind('/');
        p.resize(slash == 0 ? 1 : slash);
        continue;
      }
      if (p.size() > 1) p += '/';
      p.append(n);
      if (missing) continue;
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0) missing = true;
      else if (S_ISLNK(st.st_mode)) return resolve_tool_text(folder, name);
    }
    return p;
  }

  bool pattern_reaches(std::string_view pattern) {
    if (pattern.empty()) return false;
    if (pattern[0] == '/') return pattern_from("/", pattern);
    for (const std::string& folder : folders_)
      if (pattern_from(folder, pattern)) return true;
    return false;
  }

  // Could the pattern, taken from `folder`, match the data folder or a path
  // inside it? Its fixed leading folders are made canonical; the parts from
  // the first glob on are matched against the data folder's names (letter
  // case aside, a leading dot matched by '*' as well).
  bool pattern_from(const std::string& folder, std::string_view pattern) {
    std::vector<std::string_view> parts = split_components(pattern);
    size_t first_glob = 0;
    while (first_glob < parts.size() && !has_glob(parts[first_glob])) ++first_glob;
    bool parent_after = false;
    for (size_t k = first_glob; k < parts.size(); ++k) parent_after = parent_after || parts[k] == "..";
    std::vector<std::string> names;
    size_t fixed = 0;
    std::optional<std::string> base;
    if (!parent_after) {
      // The fixed part from the folder, the rest matched as it stands.
      std::string lead;
      for (size_t k = 0; k < first_glob; ++k) {
        if (!lead.empty()) lead += '/';
        lead += unescape(parts[k]);
      }
      base = lead.empty() ? std::optional<std::string>(folder) : where(folder, lead);
      for (size_t k = first_glob; k < parts.size(); ++k)
        if (parts[k] != ".") names.emplace_back(parts[k]);
    } else {
      // A ".." after a glob: the whole read as written from the root.
      for (std::string_view n : split_components(folder)) names.emplace_back(n);
      for (std::string_view n : parts) {
        if (n == ".") continue;
        if (n == "..") {
          if (!names.empty()) names.pop_back();
          continue;
        }
        names.emplace_back(n);
      }
      std::string lead = "/";
      while (fixed < names.size() && !has_glob(names[fixed])) {
        if (lead.size() > 1) lead += '/';
        lead += unescape(names[fixed]);
        ++fixed;
      }
      base = where("/", lead);
    }
    if (!base) return false;
    if (text_is_inside(data_, *base)) return true;
    if (through_matches(*base, names, fixed)) return true;
    std::optional<std::string_view> rest = relative_text(data_, *base);
    if (!rest) return false;
    std::vector<std::string_view> wanted = split_components(*rest);
    for (size_t k = 0; k < wanted.size(); ++k) {
      if (fixed + k >= names.size()) return false;
      const std::string& part = names[fixed + k];
      if (part == "**") return true;
      std::string want(wanted[k]);
      if (::fnmatch(part.c_str(), want.c_str(), FNM_CASEFOLD) != 0) return false;
    }
    return true;
  }

  // Could the wildcard names[k], matched in the existing folder `base`,
  // match a link that leads into the data folder, or one on the way to it
  // from the rest of the pattern? Its folder is listed; each link it matches
  // is followed, and the rest of the pattern judged from where it leads; each
  // folder it matches is looked into the same way, within the bounds.
  bool through_matches(const std::string& base, const std::vector<std::string>& names, size_t k) {
    if (k >= names.size() || glob_depth_ >= kMaxGlobDepth) return false;
    std::string rest;
    for (size_t r = k + 1; r < names.size(); ++r) {
      if (!rest.empty()) rest += '/';
      rest += names[r];
    }
    std::vector<Entry>* entries = listing(base);
    if (!entries) return false;
    bool found = false;
    ++glob_depth_;
    for (Entry& e : *entries) {
      if (found || ++listed_ > kMaxListed) break;
      if (::fnmatch(names[k].c_str(), e.name.c_str(), 0) != 0) continue;
      std::string path = base;
      if (path != "/") path += '/';
      path.append(e.name);
      if (e.type == DT_UNKNOWN) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        e.type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (e.type == DT_LNK) {
        std::optional<std::string> target = canonical_text(path);
        if (!target) continue;
        found = rest.empty() ? text_is_inside(data_, *target) : from_match(*target, rest);
      } else if (e.type == DT_DIR && !rest.empty()) {
        found = from_match(path, rest);
      }
    }
    --glob_depth_;
    return found;
  }

  struct Entry {
    std::string name;
    unsigned char type;  // d_type; DT_UNKNOWN until looked at
  };

  // The entries of `folder` ("." and ".." left out), read once per command
  // however many words' wildcards are matched in it; as many as the bound on
  // listed entries still lets be looked at. Null when it cannot be opened.
  std::vector<Entry>* listing(const std::string& folder) {
    auto known = listings_.find(folder);
    if (known != listings_.end()) return &known->second;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return nullptr;
    // Entries past the budget are never looked at: the bound stops every
    // listing from then on, this one's later readings included.
    const size_t budget = listed_ > kMaxListed ? 0 : kMaxListed + 1 - listed_;
    std::vector<Entry> entries;
    while (entries.size() < budget) {
      const dirent* e = ::readdir(dir);
      if (!e) break;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back(Entry{std::string(name), e->d_type});
    }
    ::closedir(dir);
    return &listings_.emplace(folder, std::move(entries)).first->second;
  }

  // The rest of a pattern from a folder one of its wildcards matched. Without
  // a wildcard the rest must exist: a pattern that matches nothing is kept
  // as written.
  bool from_match(const std::string& folder, const std::string& rest) {
    if (has_glob(rest)) return pattern_from(folder, rest);
    std::string name = unescape(rest);
    struct stat st;
    return ::lstat((folder + "/" + name).c_str(), &st) == 0 && lands_in_data(folder, name);
  }

  std::string data_;
  std::vector<std::string> folders_;
  bool unknown_ = false;
  size_t words_ = 0;   // words looked at so far
  size_t listed_ = 0;  // folder entries listed so far
  int glob_depth_ = 0;
  std::map<std::string, std::vector<Entry>> listings_;  // folders listed so far (node-based: entries stay put)
};

}  // namespace

DataReach command_reaches_data(std::string_view command, const fs::path& start_dir,
                               const fs::path& data_dir, bool data_dir_canonical) {
  if (data_dir.empty()) return DataReach::No;
  return Judge(start_dir, data_dir, data_dir_canonical).run(command);
}

}  // namespace pelk
