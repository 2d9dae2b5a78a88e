#include "lanes/shell_rules.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/text.h"
#include "lanes/judge.h"
#include "lanes/path_rules.h"
#include "lanes/path_text.h"
#include "lanes/program_options.h"
#include "lanes/shell_tokens.h"

namespace pelk {

namespace fs = std::filesystem;

namespace {

// Characters that inside quotes are masked to '_'.
bool is_special_in_quotes(char c) {
  return c != '\0' && std::string_view("\n&()*;<>?[]{|}").find(c) != std::string_view::npos;
}

// The part of a word after its first '=', or the whole word.
std::string_view word_value(std::string_view word) {
  size_t eq = word.find('=');
  return eq == std::string_view::npos ? word : word.substr(eq + 1);
}

// Splits at Unicode white space and, when `at_separators`, at ';', '|', '&'.
std::vector<std::string_view> split_words(std::string_view text, bool at_separators) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    size_t at = i;
    char32_t c = next_char(text, i);
    bool cut = is_unicode_space(c) || (at_separators && (c == ';' || c == '|' || c == '&'));
    if (cut) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// The folders a command's paths are judged against, each made canonical
// once, when the first word that names something is met.
class Folders {
 public:
  Folders(const fs::path& folder, const fs::path& data_dir, const fs::path& base)
      : base(base.empty() ? folder : base), folder_(folder), data_dir_(data_dir) {}

  const fs::path& base;  // what relative names are taken from

  /// The canonical folder, knowing an existing canonical path `p`.
  const std::optional<std::string>& canon_folder(std::string_view p) {
    if (!folder_loaded_) canon_folder_ = canonical_folder_near(folder_, p);
    folder_loaded_ = true;
    return canon_folder_;
  }
  const std::optional<std::string>& canon_data(std::string_view p) {
    if (!data_loaded_) canon_data_ = canonical_folder_near(data_dir_, p);
    data_loaded_ = true;
    return canon_data_;
  }
  const fs::path& folder() const { return folder_; }
  /// The canonical form of `base`.
  const std::optional<std::string>& canon_base() {
    if (!base_loaded_) canon_base_ = canonical_text(base);
    base_loaded_ = true;
    return canon_base_;
  }

 private:
  const fs::path& folder_;
  const fs::path& data_dir_;
  bool folder_loaded_ = false, data_loaded_ = false, base_loaded_ = false;
  std::optional<std::string> canon_folder_, canon_data_, canon_base_;
};

// True when the path text, read lexically, lies inside the folder text read
// the same way.
bool lexically_inside(const fs::path& folder, const std::string& path) {
  std::string f = folder.lexically_normal().native(), p = fs::path(path).lexically_normal().native();
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return text_is_inside(f, p);
}

// True when `name` is an existing path that leaves the folder, lies in the
// data folder, or cannot be resolved. A name that does not exist yet leads
// where its existing leading part does, and counts when a link on the way
// takes it out ("out/new" with "out" a link to a folder outside); written
// outside as it stands (an absolute path, "..") it is for words_stay_inside.
bool name_escapes(std::string_view name, Folders& f) {
  if (name.empty()) return false;
  if (name.find('\0') != std::string_view::npos) return true;
  std::string joined;
  if (name[0] == '/') {
    joined = name;
  } else {
    joined = f.base.string();
    joined += '/';
    joined.append(name);
  }
  std::optional<std::string> p;
  size_t known = 0;
  struct stat st;
  const bool missing = ::lstat(joined.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
  const bool single = name.find('/') == std::string_view::npos;
  // A single missing name in the folder itself is inside it: no link on the way.
  if (missing && single && f.base.native() == f.folder().native()) return false;
  const std::optional<std::string>* base = nullptr;
  if (missing && single && *(base = &f.canon_base())) {
    // A single missing name lies in the base folder itself.
    p = **base;
    if (*p != "/") *p += '/';
    p->append(name);
    known = (*base)->size();
  } else {
    p = resolve_tool_text(f.base, name, &known);
  }
  if (!p) return !missing;
  std::string_view existing = std::string_view(*p).substr(0, known);
  const std::optional<std::string>& folder = f.canon_folder(existing);
  // Nothing exists in a folder that does not exist, so no link leads out of it.
  if (!folder) return !missing;
  const std::optional<std::string>& data = f.canon_data(existing);
  bool escapes = !text_is_inside(*folder, *p) || (data && text_is_inside(*data, *p));
  return escapes && (!missing || lexically_inside(f.folder(), joined));
}

// True when a word of a command names a path that escapes: the value after
// its first '=' and the rest after the value's first ':', and for a short
// option cluster the rest after each letter.
// The whole word counts as a name as well when it holds '=' (a file may be
// called "a=b") and, when `after_dashes`, when it looks like an option.
bool word_escapes(std::string_view word, Folders& f, bool after_dashes) {
  std::string_view value = word_value(word);
  bool whole_too = value.size() != word.size() || (after_dashes && word.starts_with('-'));
  if (whole_too && name_escapes(word, f)) return true;
  if (value.empty()) return false;
  if (value[0] == '-') {
    if (value == "-" || value.starts_with("--") || char_count(value) < 3) return false;
    // A short option that takes a file name takes the rest of its cluster:
    // grep -xfFILE reads FILE. Which letter takes one differs from program
    // to program, so the rest after every letter is a name.
    size_t i = 1;  // past the dash
    next_char(value, i);
    while (i < value.size()) {
      if (name_escapes(value.substr(i), f)) return true;
      next_char(value, i);
    }
    return false;
  }
  if (name_escapes(value, f)) return true;
  // A package specifier names its path after a ':' (file:vendor/pkg).
  size_t colon = value.find(':');
  return colon != std::string_view::npos && name_escapes(value.substr(colon + 1), f);
}

}  // namespace

std::optional<std::string> mask_shell_text(std::string_view s) {
  enum { Outside, Single, Double } state = Outside;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    bool more = i + 1 < s.size();
    char next = more ? s[i + 1] : '\0';
    if (state == Outside) {
      if (c == '\'') {
        state = Single;
      } else if (c == '"') {
        state = Double;
      } else if (c == '\\') {
        return std::nullopt;
      } else if (c == '$' && more && next == '?') {
        out += '0';
        ++i;
      } else {
        out += c;
      }
    } else if (state == Single) {
      if (c == '\'') {
        state = Outside;
      } else if (c == '$' || c == '`' || is_special_in_quotes(c)) {
        out += '_';
      } else {
        out += c;
      }
    } else {  // inside double quotes
      if (c == '"') {
        state = Outside;
      } else if (c == '\\') {
        if (!more || next == '"' || next == '$' || next == '\\' || next == '`' || next == '\n') {
          return std::nullopt;
        }
        out += c;
        out += next;
        ++i;
      } else if (c == '$') {
        if (!more) return std::nullopt;
        if (next == '?') {
          out += '0';
          ++i;
        } else if (next == '"') {
          out += '_';  // the quote closes on the next turn
        } else {
          return std::nullopt;
        }
      } else if (c == '`') {
        return std::nullopt;
      } else if (is_special_in_quotes(c)) {
        out += '_';
      } else {
        out += c;
      }
    }
    ++i;
  }
  if (state != Outside) return std::nullopt;
  return out;
}

bool holds_control_or(std::string_view text, std::string_view chars) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = next_char(text, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if (c < 0x80 && chars.find(static_cast<char>(c)) != std::string_view::npos) return true;
  }
  return false;
}

bool is_plain_command(std::string_view text) {
  return !holds_control_or(text, "$&()*;<>?[]`{|}");
}

std::vector<std::string_view> command_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find_first_of(";|&", i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view piece = trim(text.substr(i, j - i));
    if (!piece.empty()) out.push_back(piece);
    i = j + 1;
  }
  return out;
}

std::vector<std::string_view> command_words(std::string_view text) {
  return split_words(text, false);
}

bool prefix_matches(std::string_view command, std::string_view entry) {
  std::string_view e = entry;
  while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
  if (command == e) return true;
  if (command.size() > e.size() && command.starts_with(e) && command[e.size()] == ' ') return true;
  return entry.size() > e.size() && command.starts_with(entry);
}

bool words_stay_inside(std::string_view command) {
  for (std::string_view word : command_words(command)) {
    while (!word.empty() && (word.front() == '\'' || word.front() == '"')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == '\'' || word.back() == '"')) word.remove_suffix(1);
    std::string_view value = word_value(word);
    bool short_option = !word.empty() && word[0] == '-' && (word == "-" || !word.starts_with("--"));
    if (short_option && word.find_first_of("/\\") != std::string_view::npos) return false;
    if (!value.empty() && (value[0] == '/' || value[0] == '~')) return false;
    if (value.size() >= 2 && ((value[0] | 0x20) >= 'a' && (value[0] | 0x20) <= 'z') &&
        value[1] == ':') {
      return false;
    }
    if (!value.empty() && value[0] == '\\') {
      std::string_view r = value.substr(1);
      if (r.empty()) return false;
      bool separators = r.find_first_of("/\\") != std::string_view::npos;
      if (char_count(r) >= 2 && r[0] == '.' && !r.starts_with("..")) {
        if (separators) return false;
      } else if (separators || r.find_first_of("()$+^{|") == std::string_view::npos) {
        return false;
      }
    }
    // A ':' parts a package specifier from its path (file:../pkg, link:..),
    // and "file:" names a path on this machine however it goes on.
    size_t i = 0;
    while (i <= value.size()) {
      size_t j = value.find_first_of("/\\:", i);
      if (j == std::string_view::npos) j = value.size();
      if (value.substr(i, j - i) == "..") return false;
      i = j + 1;
    }
    std::string lower = ascii_lower(value);
    for (size_t at = lower.find("file:"); at != std::string::npos; at = lower.find("file:", at + 1)) {
      char next = at + 5 < lower.size() ? lower[at + 5] : '\0';
      if (next == '/' || next == '\\' || next == '~') return false;
    }
  }
  return true;
}

std::vector<std::string> shell_words(std::string_view s) {
  std::vector<std::string> out;
  for (ShellToken& t : shell_tokens(s, false)) out.push_back(std::move(t.text));
  return out;
}

bool command_paths_escape(std::string_view command, const fs::path& folder,
                          const fs::path& data_dir, std::optional<std::string_view> raw,
                          const fs::path& base) {
  Folders f(folder, data_dir, base);
  std::vector<std::string_view> words = split_words(command, true);
  // Whether each word counts as a name even when it looks like an option:
  // after a "--" word, and right after a short option, which may take it as
  // its file (grep -f -k reads the file "-k").
  std::vector<bool> whole;
  whole.reserve(words.size());
  bool after_dashes = false, after_short = false;
  auto is_short = [](std::string_view w) { return w.size() >= 2 && w[0] == '-' && w[1] != '-'; };
  for (std::string_view word : words) {
    bool as_name = after_dashes || after_short;
    if (word_escapes(word, f, as_name)) return true;
    whole.push_back(as_name);
    after_dashes = after_dashes || word == "--";
    after_short = !after_dashes && is_short(word);
  }
  if (raw) {
    // The shell's own reading of the words: quotes may join what the masked
    // text shows apart, and masking may have changed the name itself. A word
    // already judged in the same place gives the same answer again.
    after_dashes = after_short = false;
    for (const std::string& word : shell_words(*raw)) {
      bool as_name = after_dashes || after_short;
      bool seen = false;
      for (size_t i = 0; i < words.size() && !seen; ++i) {
        seen = words[i] == word && whole[i] == as_name;
      }
      if (!seen && word_escapes(word, f, as_name)) return true;
      after_dashes = after_dashes || word == "--";
      after_short = !after_dashes && is_short(word);
    }
  }
  return false;
}

bool command_paths_ok(const LaneContext& context, std::string_view masked,
                      std::optional<std::string_view> raw) {
  return !command_paths_escape(masked, context.work_dir, context.data_dir, raw, context.shell_dir);
}

bool option_in(const std::vector<std::string_view>& args,
               const std::vector<std::string_view>& options) {
  for (auto a : args) {
    for (auto o : options) {
      if (a == o || (a.size() > o.size() && a.starts_with(o) && a[o.size()] == '=')) return true;
    }
  }
  return false;
}

bool long_option_in(const std::vector<std::string_view>& args,
                    const std::vector<std::string_view>& options, size_t shortest) {
  for (auto a : args) {
    std::string_view head = a.substr(0, a.find('='));
    if (head.size() < shortest || head.size() < 3 || !head.starts_with("--")) continue;
    for (auto o : options) {
      if (o.size() >= head.size() && o.starts_with(head)) return true;
    }
  }
  return false;
}

bool short_flag_in(const std::vector<std::string_view>& args, std::string_view letters) {
  for (auto a : args) {
    if (char_count(a) < 2 || a[0] != '-' || a.starts_with("--")) continue;
    if (a.substr(1).find_first_of(letters) != std::string_view::npos) return true;
  }
  return false;
}

bool has_dangerous_option(std::string_view command) {
  std::vector<std::string_view> words = command_words(command);
  if (words.empty()) return false;
  return has_risky_option(words[0], std::vector<std::string_view>(words.begin() + 1, words.end()));
}

bool is_test_command(std::string_view command) {
  static constexpr std::string_view kTests[] = {"bun test", "bun run test", "cargo test",
                                                "npm test", "pnpm test",    "yarn test",
                                                "pytest",   "go test",      "vitest",
                                                "jest"};
  std::string_view t = trim(command);
  for (auto e : kTests) {
    if (t.find(e) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace pelk
