#include "lanes/path_rules.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <vector>

#include "base/text.h"
#include "lanes/git_files.h"
#include "lanes/path_text.h"

namespace pelk {

namespace fs = std::filesystem;

namespace {

// How many dangling links one resolution follows before it gives up.
constexpr int kMaxLinkHops = 40;

using Names = std::vector<std::string_view>;

// The components of a path text, split at "/", with empty and "." names dropped.
Names split_names(std::string_view text) {
  Names out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view name = text.substr(i, j - i);
    if (!name.empty() && name != ".") out.push_back(name);
    i = j + 1;
  }
  return out;
}

bool has_parent_name(const Names& names) {
  for (auto n : names) {
    if (n == "..") return true;
  }
  return false;
}

// Lexical normalisation: ".." removes the name before it and never climbs
// above the root.
Names normalise(const Names& names) {
  Names out;
  out.reserve(names.size());
  for (auto n : names) {
    if (n == "..") {
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(n);
    }
  }
  return out;
}

std::string join_names(const Names& names, size_t count) {
  if (count == 0) return "/";
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    s += '/';
    s.append(names[i]);
  }
  return s;
}

// Appends names to an absolute path text.
void append_names(std::string& base, const Names& names, size_t from) {
  for (size_t i = from; i < names.size(); ++i) {
    if (base.size() != 1 || base[0] != '/') base += '/';
    base.append(names[i]);
  }
}

std::optional<std::string> resolve_absolute(std::string_view text, int hops, size_t& known);

// /proc/self and /proc/thread-self name the process that reads them: the
// agent's, not the engine's. Its working folder ("cwd") is `folder`, where
// the agent stands, and its root is the root; its other entries (open
// descriptors, memory, environment) can't be known here. Rewrites `joined`
// for the first two, as written or read lexically; false for the others.
bool own_process_path(std::string& joined, const fs::path& folder) {
  for (bool lexical : {false, true}) {
    Names names = split_names(joined);
    if (lexical) names = normalise(names);
    if (names.size() < 2 || names[0] != "proc" || (names[1] != "self" && names[1] != "thread-self")) continue;
    if (names.size() == 2 || (names[2] != "cwd" && names[2] != "root")) return false;
    std::string base = names[2] == "cwd" ? folder.string() : "/";
    if (base.empty() || base[0] != '/') return false;
    append_names(base, names, 3);
    joined = std::move(base);
    return true;
  }
  return true;
}

// The canonical form of an existing path, or the reason it has none.
std::optional<std::string> canonical_or_errno(const std::string& path, int& err) {
  errno = 0;
  std::optional<std::string> canon = canonical_text(path);
  err = canon ? 0 : (errno != 0 ? errno : ENOENT);
  return canon;
}

// The longest existing leading part of `names`, made canonical, with the
// names after it appended as written. A dangling link on the way is followed
// to its target; an entry that exists but cannot be made canonical (a link
// loop, a folder that cannot be searched) resolves to nothing. When the names
// after the existing part hold "..", the result is resolved once more from the
// canonical part, which has no links left in it.
// `known` is set to the length of the leading part that was made canonical.
std::optional<std::string> walk(const Names& names, int hops, size_t& known) {
  size_t k = names.size();
  std::optional<std::string> canon;
  for (;; --k) {
    int err = 0;
    canon = canonical_or_errno(join_names(names, k), err);
    if (canon) break;
    // Only a name that is missing lets the search go on to the parent.
    if ((err != ENOENT && err != ENOTDIR) || k == 0) return std::nullopt;
  }
  if (k < names.size()) {
    // The first name set aside: missing, or a link whose target is missing.
    std::string first = join_names(names, k + 1);
    struct stat st;
    if (::lstat(first.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode) || hops <= 0) return std::nullopt;
      char target[PATH_MAX];
      ssize_t n = ::readlink(first.c_str(), target, sizeof target);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return std::nullopt;
      std::string next;
      if (target[0] == '/') {
        next.assign(target, static_cast<size_t>(n));
      } else {
        next = *canon;
        if (next != "/") next += '/';
        next.append(target, static_cast<size_t>(n));
      }
      for (size_t i = k + 1; i < names.size(); ++i) {
        next += '/';
        next.append(names[i]);
      }
      return resolve_absolute(next, hops - 1, known);
    }
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
  }
  Names rest(names.begin() + static_cast<long>(k), names.end());
  known = canon->size();
  append_names(*canon, rest, 0);
  if (!has_parent_name(rest)) return canon;
  if (hops <= 0) return std::nullopt;
  std::string whole = std::move(*canon);
  return walk(normalise(split_names(whole)), hops - 1, known);
}

// Resolves an absolute path text. A ".." after a link means one thing to
// the kernel (the link target's parent) and another read lexically; when the
// two readings disagree the path cannot be resolved.
std::optional<std::string> resolve_absolute(std::string_view text, int hops, size_t& known) {
  Names names = split_names(text);
  bool parent_names = has_parent_name(names);
  std::optional<std::string> lexical = walk(normalise(names), hops, known);
  if (!parent_names || !lexical) return lexical;
  size_t physical_known = 0;
  std::optional<std::string> physical = walk(names, hops, physical_known);
  if (!physical || *physical != *lexical) return std::nullopt;
  known = std::min(known, physical_known);
  return lexical;
}

}  // namespace

std::optional<std::string> canonical_text(const fs::path& path) {
  // The kernel walks the whole path in one open; the name it found is read
  // back from /proc. realpath(3) takes one system call per component instead,
  // and serves where /proc is not mounted.
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char link[40];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link, buf, sizeof buf);
  ::close(fd);
  constexpr std::string_view kDeleted = " (deleted)";
  if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/') {
    std::string_view found(buf, static_cast<size_t>(n));
    if (!found.ends_with(kDeleted)) return std::string(found);
  }
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::optional<fs::path> resolve_tool_path(const fs::path& folder, std::string_view text) {
  std::optional<std::string> r = resolve_tool_text(folder, text);
  if (!r) return std::nullopt;
  return fs::path(std::move(*r));
}

std::optional<std::string> resolve_tool_text(const fs::path& folder, std::string_view text,
                                             size_t* known) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  // "~" means the home folder to the tools that read it; it is never the
  // working folder's own file.
  if (text[0] == '~') return std::nullopt;
  std::string joined;
  if (text[0] == '/') {
    joined = text;
  } else {
    joined = folder.string();
    if (joined.empty() || joined[0] != '/') {
      std::error_code ec;
      joined = (fs::current_path(ec) / folder).string();
      if (ec) return std::nullopt;
    }
    joined += '/';
    joined.append(text);
  }
  // The system reads a path only up to its first NUL, so a folder that holds
  // one names another folder than it seems to.
  if (joined.find('\0') != std::string::npos) return std::nullopt;
  if (!own_process_path(joined, folder)) return std::nullopt;
  size_t length = 0;
  std::optional<std::string> r = resolve_absolute(joined, kMaxLinkHops, length);
  if (known) *known = r ? length : 0;
  return r;
}

std::optional<std::string> canonical_folder_near(const fs::path& folder, std::string_view canonical) {
  std::string_view text = folder.native();
  if (!text.empty() && text[0] == '/' && !canonical.empty() && canonical[0] == '/') {
    // The folder's text with repeated and trailing slashes dropped; a "." or
    // ".." in it means only the full resolution can tell.
    std::string joined;
    bool plain = true;
    for (size_t i = 0; i < text.size() && plain;) {
      size_t j = std::min(text.find('/', i), text.size());
      std::string_view name = text.substr(i, j - i);
      plain = name != "." && name != "..";
      if (!name.empty()) {
        joined += '/';
        joined.append(name);
      }
      i = j + 1;
    }
    if (joined.empty()) joined = "/";
    if (plain && text_is_inside(joined, canonical)) return joined;
  }
  return canonical_text(folder);
}

bool path_is_inside(const fs::path& folder, const fs::path& path) {
  std::optional<std::string> canon = canonical_text(folder);
  return canon && text_is_inside(*canon, path.native());
}

bool text_is_inside(std::string_view canon_folder, std::string_view path) {
  if (canon_folder == "/") return !path.empty() && path[0] == '/';
  if (!path.starts_with(canon_folder)) return false;
  return path.size() == canon_folder.size() || path[canon_folder.size()] == '/';
}

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ascii_lower(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {

// Where in the working folder a protected name steers the crew.
enum class Where {
  AnyDepth,  // a file or folder of that name anywhere
  Top,       // directly in the folder (read by the engines and hook managers from the top)
  TopPath,   // the two names from the top
  Last,      // a file of that name anywhere
};

struct ProtectedName {
  std::string_view name;  // lower case
  Where where;
};

// The one table of the files and folders that steer the crew, for the path
// rule and the shell's rule alike.
constexpr ProtectedName kProtected[] = {
    {".git", Where::AnyDepth},
    {".pelk", Where::AnyDepth},
    {".qwen", Where::AnyDepth},
    {".codex", Where::AnyDepth},
    {".husky", Where::AnyDepth},
    {".goose", Where::AnyDepth},
    {".claude", Where::AnyDepth},
    {".gemini", Where::AnyDepth},
    {".cursor", Where::AnyDepth},
    {".githooks", Where::AnyDepth},
    {".opencode", Where::AnyDepth},
    {".mcp.json", Where::Top},
    {"lefthook.yml", Where::Top},
    {".lefthook.yml", Where::Top},
    {"lefthook-local.yml", Where::Top},
    {".lefthook-local.yml", Where::Top},
    {".lefthook", Where::Top},
    {".lefthook-local", Where::Top},
    {"opencode.json", Where::Top},
    {"opencode.jsonc", Where::Top},
    {".aider.conf.yml", Where::Top},
    {".pre-commit-config.yaml", Where::Top},
    {".config/lefthook.yml", Where::TopPath},
    {".config/lefthook-local.yml", Where::TopPath},
    {".gitmodules", Where::Last},
    {".gitattributes", Where::Last},
};

// The texts the shell's rule seeks in a lower-cased command: every name of
// the table, ".git" only as a folder on the way (".git/", ".git\\"; the
// word ".git" itself is found by command_names_git_folder), and no name
// another one holds already.
std::vector<std::string_view> shell_protected_texts() {
  std::vector<std::string_view> out;
  for (const ProtectedName& p : kProtected) {
    if (p.name == ".git") {
      out.insert(out.end(), {".git/", ".git\\"});
      continue;
    }
    bool covered = false;
    for (const ProtectedName& q : kProtected) {
      covered = covered || (q.name != p.name && q.name != ".git" && p.name.find(q.name) != std::string_view::npos);
    }
    if (!covered) out.push_back(p.name);
  }
  return out;
}

}  // namespace

bool text_touches_protected(std::string_view canon_folder, std::string_view path) {
  std::optional<std::string_view> rest = relative_text(path, canon_folder);
  if (!rest) return false;
  Names names = split_names(*rest);
  if (names.empty()) return false;
  std::vector<std::string> lower;
  lower.reserve(names.size());
  for (auto n : names) lower.push_back(unicode_lower(n));
  for (const ProtectedName& p : kProtected) {
    switch (p.where) {
      case Where::AnyDepth:
        for (const std::string& n : lower)
          if (n == p.name) return true;
        break;
      case Where::Top:
        if (lower[0] == p.name) return true;
        break;
      case Where::TopPath:
        if (lower.size() >= 2 && lower[0] + "/" + lower[1] == p.name) return true;
        break;
      case Where::Last:
        if (lower.back() == p.name) return true;
        break;
    }
  }
  return false;
}

bool touches_protected(const fs::path& folder, const fs::path& path) {
  std::optional<std::string> canon = canonical_text(folder);
  return canon && (text_touches_protected(*canon, path.native()) || in_repository_files(*canon, path.native()));
}

std::optional<std::string_view> relative_text(std::string_view path, std::string_view base) {
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (base == "/") {
    if (path.empty() || path[0] != '/') return std::nullopt;
    path.remove_prefix(1);
    return path;
  }
  if (!path.starts_with(base)) return std::nullopt;
  if (path.size() == base.size()) return std::string_view();
  if (path[base.size()] != '/') return std::nullopt;
  return path.substr(base.size() + 1);
}

std::optional<fs::path> relative_path(const fs::path& path, const fs::path& base) {
  std::optional<std::string_view> rest = relative_text(path.native(), base.native());
  if (!rest) return std::nullopt;
  return fs::path(std::string(*rest));
}

std::optional<std::string> url_host(std::string_view url) {
  std::string_view u = trim(url);
  size_t scheme = u.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  u.remove_prefix(scheme + 3);
  // A backslash ends the authority as a slash does: URL parsers of the web
  // read it so for http and https, and the fetch goes where they read.
  std::string_view authority = u.substr(0, u.find_first_of("#/?\\"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host;
  if (!authority.empty() && authority[0] == '[') {
    host = std::string(authority.substr(0, authority.find(']'))) + "]";
  } else {
    host = std::string(authority.substr(0, authority.find(':')));
  }
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return std::nullopt;
  return ascii_lower(host);
}

std::string program_name(std::string_view word) {
  size_t slash = word.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? word : word.substr(slash + 1);
  if (name.size() >= 4 && (name.ends_with(".exe") || name.ends_with(".EXE"))) {
    name.remove_suffix(4);
  }
  return std::string(name);
}

namespace {

// Options whose value only leaves names out of what a program looks at.
bool excludes(std::string_view option) {
  for (std::string_view o : {"--exclude", "--exclude-dir", "--ignore", "--ignore-dir", "-name", "-iname", "-path",
                             "-ipath", "-wholename", "-iwholename"}) {
    if (option == o) return true;
  }
  return false;
}

// True when the name is the repository's folder ".git" itself: as a whole,
// as its last name after a slash, or as a pattern that matches it.
bool names_git_folder(std::string_view name) {
  while (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  size_t slash = name.find_last_of("/\\");
  std::string last(slash == std::string_view::npos ? name : name.substr(slash + 1));
  if (last == ".git") return true;
  return last.find_first_of("*?[") != std::string::npos && ::fnmatch(last.c_str(), ".git", FNM_PERIOD) == 0;
}

// True when a word of the lower-cased command names ".git" itself: the
// word, its value after '=', the rest of a short option ("-c.git"), each of
// them cut at ',' and braces. ".gitignore" and "repo.git" are other names.
bool command_names_git_folder(std::string_view lower) {
  const std::vector<std::string_view> words = split_at_any(lower, " \t\n\r;|&()`<>'\"");
  for (size_t k = 0; k < words.size(); ++k) {
    std::string_view w = words[k];
    if (k > 0 && excludes(words[k - 1])) continue;
    size_t eq = w.find('=');
    if (eq != std::string_view::npos && excludes(w.substr(0, eq))) continue;
    std::string_view forms[] = {w, eq == std::string_view::npos ? std::string_view() : w.substr(eq + 1),
                                w.size() > 2 && w[0] == '-' && w[1] != '-' ? w.substr(2) : std::string_view()};
    for (std::string_view form : forms) {
      size_t a = 0;
      while (a < form.size()) {
        size_t b = form.find_first_of(",{}", a);
        if (b == std::string_view::npos) b = form.size();
        if (b > a && names_git_folder(form.substr(a, b - a))) return true;
        a = b + 1;
      }
    }
  }
  return false;
}

}  // namespace

namespace {

const std::vector<std::string_view>& protected_texts() {
  static const std::vector<std::string_view> texts = shell_protected_texts();
  return texts;
}

}  // namespace

const std::span<const std::string_view> PROTECTED_NAMES = protected_texts();

bool command_touches_protected(std::string_view command) {
  std::string lower = unicode_lower(command);
  for (auto name : protected_texts()) {
    if (lower.find(name) != std::string::npos) return true;
  }
  return command_names_git_folder(lower);
}

}  // namespace pelk
