#include "lanes/path_rules.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <vector>

#include "base/text.h"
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

std::optional<std::string> resolve_absolute(std::string_view text, int hops);

// The longest existing leading part of `names`, made canonical, with the
// names after it appended as written. A dangling link on the way is followed
// to its target; an entry that exists but cannot be made canonical (a link
// loop, a folder that cannot be searched) resolves to nothing. When the names
// after the existing part hold "..", the result is resolved once more from the
// canonical part, which has no links left in it.
std::optional<std::string> walk(const Names& names, int hops) {
  for (size_t k = names.size() + 1; k-- > 0;) {
    std::string prefix = join_names(names, k);
    if (std::optional<std::string> canon = canonical_text(prefix)) {
      Names rest(names.begin() + static_cast<long>(k), names.end());
      if (has_parent_name(rest)) {
        append_names(*canon, rest, 0);
        if (hops <= 0) return std::nullopt;
        std::string whole = std::move(*canon);
        return walk(normalise(split_names(whole)), hops - 1);
      }
      append_names(*canon, rest, 0);
      return canon;
    }
    if (k == 0) return std::nullopt;  // the root itself cannot be made canonical
    struct stat st;
    if (::lstat(prefix.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;  // not there yet: set it aside
      return std::nullopt;
    }
    if (!S_ISLNK(st.st_mode) || hops <= 0) return std::nullopt;
    // A link whose target does not exist (yet): where it leads is its target.
    char target[PATH_MAX];
    ssize_t n = ::readlink(prefix.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return std::nullopt;
    std::string next;
    if (target[0] == '/') {
      next.assign(target, static_cast<size_t>(n));
    } else {
      std::optional<std::string> parent = canonical_text(join_names(names, k - 1));
      if (!parent) return std::nullopt;
      next = *parent;
      if (next != "/") next += '/';
      next.append(target, static_cast<size_t>(n));
    }
    for (size_t i = k; i < names.size(); ++i) {
      next += '/';
      next.append(names[i]);
    }
    return resolve_absolute(next, hops - 1);
  }
  return std::nullopt;
}

// Resolves an absolute path text. A ".." after a link means one thing to
// the kernel (the link target's parent) and another read lexically; when the
// two readings disagree the path cannot be resolved.
std::optional<std::string> resolve_absolute(std::string_view text, int hops) {
  Names names = split_names(text);
  bool parent_names = has_parent_name(names);
  std::optional<std::string> lexical = walk(normalise(names), hops);
  if (!parent_names || !lexical) return lexical;
  std::optional<std::string> physical = walk(names, hops);
  if (!physical || *physical != *lexical) return std::nullopt;
  return lexical;
}

}  // namespace

std::optional<std::string> canonical_text(const fs::path& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::optional<fs::path> resolve_tool_path(const fs::path& folder, std::string_view text) {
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
  std::optional<std::string> r = resolve_absolute(joined, kMaxLinkHops);
  if (!r) return std::nullopt;
  return fs::path(std::move(*r));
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

bool text_touches_protected(std::string_view canon_folder, std::string_view path) {
  std::optional<std::string_view> rest = relative_text(path, canon_folder);
  if (!rest) return false;
  Names names = split_names(*rest);
  if (names.empty()) return false;
  static constexpr std::string_view kAnyDepth[] = {".git",   ".pelk",   ".qwen",   ".codex",
                                                   ".husky", ".goose",  ".claude", ".gemini",
                                                   ".cursor", ".githooks"};
  static constexpr std::string_view kTopOnly[] = {".mcp.json",     "lefthook.yml",
                                                  ".lefthook.yml", "opencode.json",
                                                  ".aider.conf.yml", ".pre-commit-config.yaml"};
  std::string last;
  for (auto n : names) {
    last = unicode_lower(n);
    for (auto p : kAnyDepth) {
      if (last == p) return true;
    }
  }
  if (names.size() == 1) {
    for (auto p : kTopOnly) {
      if (last == p) return true;
    }
  }
  return last == ".gitmodules" || last == ".gitattributes";
}

bool touches_protected(const fs::path& folder, const fs::path& path) {
  std::optional<std::string> canon = canonical_text(folder);
  return canon && text_touches_protected(*canon, path.native());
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
  std::string_view authority = u.substr(0, u.find_first_of("#/?"));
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

const std::array<std::string_view, 18> PROTECTED_NAMES = {
    ".claude",      ".mcp.json",   ".codex",         ".gemini",
    ".cursor",      ".pelk",       ".git/",          ".git\\",
    ".gitattributes", ".gitmodules", ".husky",       ".githooks",
    ".qwen",        ".goose",      "lefthook.yml",   ".pre-commit-config.yaml",
    "opencode.json", ".aider.conf.yml"};

bool command_touches_protected(std::string_view command) {
  std::string lower = unicode_lower(command);
  for (auto name : PROTECTED_NAMES) {
    if (lower.find(name) != std::string::npos) return true;
  }
  return false;
}

}  // namespace pelk
