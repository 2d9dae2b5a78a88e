#include "lanes/command_lists.h"

#include "base/text.h"
#include "lanes/judge.h"
#include "lanes/path_rules.h"
#include "lanes/shell_rules.h"
#include "lanes/shell_tokens.h"
#include "lanes/wrappers.h"

namespace pelk {

namespace {

const std::string_view kEditCommands[] = {
    "pelk ",          "bun test",        "bun run test",    "bun run check",     "bun run lint",
    "bun run build",  "cargo test",      "cargo check",     "cargo clippy",      "cargo build",
    "npm test",       "pnpm test",       "yarn test",       "pytest",            "go test",
    "git status",     "git diff",        "git log",         "git show",          "git branch",
    "ls",             "pwd",             "cat ",            "head",              "tail",
    "wc",             "rg ",             "grep ",           "find ",             "echo",
    "which ",         "sort",            "node --version",  "bun --version",     "cargo --version",
    "python3 --version", "git --version", "git ls-files",   "cut ",              "tr ",
    "stat ",          "du "};

const std::string_view kLookCommands[] = {
    "pelk ", "git status", "git diff", "git log", "git show", "git ls-files",
    "ls",    "pwd",        "cat ",     "head",    "tail",     "wc",
    "rg ",   "grep ",      "find ",    "echo",    "which "};

const std::string_view kInterpreters[] = {
    "python", "python2", "python3",    "node",    "nodejs", "deno",    "bun",    "bunx",
    "npx",    "bash",    "sh",         "dash",    "zsh",    "fish",    "ksh",    "csh",
    "tcsh",   "perl",    "ruby",       "php",     "lua",    "tclsh",   "osascript", "Rscript",
    "java",   "dotnet",  "pwsh",       "powershell", "cmd", "busybox", "env",    "xargs",
    "eval",   "exec",    "awk",        "sed",     "sudo",   "doas",    "nice",   "nohup",
    "timeout", "time",   "watch",      "setsid",  "stdbuf", "strace",  "script", "chroot"};

}  // namespace

const std::span<const std::string_view> EDIT_COMMANDS = kEditCommands;
const std::span<const std::string_view> LOOK_COMMANDS = kLookCommands;
const std::span<const std::string_view> INTERPRETERS = kInterpreters;

namespace {

// Replaces each `pattern` that ends a shell word by one space.
std::string drop_where_word_ends(std::string_view text, std::string_view pattern) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(pattern, i);
    if (j == std::string_view::npos) break;
    size_t end = j + pattern.size();
    bool ends_word = end == text.size() || text[end] == ' ' || text[end] == '\t' ||
                     text[end] == '\n' || text[end] == ';' || text[end] == '|' ||
                     text[end] == '&';
    out.append(text.substr(i, j - i));
    if (ends_word) {
      out += ' ';
      i = end;
    } else {
      out += text[j];
      i = j + 1;
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

// True when the text runs the engine's program as the radio: "pelk" alone or
// with a help flag (its usage), or followed by a radio word. Its other modes
// start a server or play the hook, which no agent needs and which write
// outside the folder.
bool is_radio_text(std::string_view text) {
  if (!prefix_matches(text, "pelk ")) return false;
  std::vector<std::string_view> words = command_words(text);
  if (words.size() < 2) return true;
  for (std::string_view w : {"todo", "crew", "order", "squad", "bottle", "-h", "--help"}) {
    if (words[1] == w) return true;
  }
  return false;
}

// True when the shell reads an empty word ('' or "") in the command: the
// masked text shows no word for it, yet the program gets one, so a reading
// of its options would count one operand short ("git config KEY ''" sets).
bool has_empty_word(std::string_view command) {
  for (const ShellToken& w : shell_tokens(command))
    if (w.text.empty()) return true;
  return false;
}

}  // namespace

std::string drop_harmless_redirects(std::string_view command) {
  return drop_where_word_ends(drop_where_word_ends(command, " 2>/dev/null"), " 2>&1");
}

bool command_allowed(std::string_view command, std::span<const std::string_view> list) {
  std::string text = drop_harmless_redirects(trim(command));
  std::optional<std::string> masked = mask_shell_text(text);
  if (!masked || holds_control_or(*masked, "$()<>`")) return false;
  std::vector<std::string_view> pieces = command_pieces(*masked);
  if (pieces.empty()) return false;
  for (std::string_view piece : pieces) {
    if (!is_plain_command(piece) || !words_stay_inside(piece) || has_dangerous_option(piece)) {
      return false;
    }
    bool listed = false;
    for (size_t i = 0; i < list.size() && !listed; ++i) {
      listed = list[i] == "pelk " ? is_radio_text(piece) : prefix_matches(piece, list[i]);
    }
    if (!listed) return false;
  }
  return true;
}

bool is_radio_command(std::optional<std::string_view> masked) {
  return masked && is_plain_command(*masked) && is_radio_text(*masked);
}

bool command_grant_matches(const std::vector<Grant>& grants, std::string_view command,
                           std::optional<std::string_view> masked, bool paths_ok) {
  std::string_view t = trim(command);
  // What a prefix grant needs of the command itself, the same for every grant.
  // A command that starts an interpreter, behind wrappers or not, is only
  // ever covered by an exact grant, and so is one whose options make the
  // program start another or write outside the folder, and one with a word
  // the option readers cannot see: the grant was given for what its text says.
  const bool shape_ok = paths_ok && masked && is_plain_command(*masked) && words_stay_inside(*masked) &&
                        !wrapped_dangerous_option(*masked) && !runs_interpreter(t) && !has_empty_word(t);
  for (const Grant& g : grants) {
    if (g.kind == Grant::Kind::Write) continue;
    std::string_view text = g.text;
    if (text.starts_with("exact:")) {
      if (text.substr(6) == t) return true;
      continue;
    }
    if (shape_ok && prefix_matches(*masked, text)) return true;
  }
  return false;
}

bool word_has_other_chars(std::string_view word) {
  for (char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return true;
  }
  return false;
}

Grant offer_command_grant(std::string_view command) {
  std::string_view t = trim(command);
  const Grant exact = Grant::command("exact:" + std::string(t));
  if (runs_interpreter(t)) return exact;
  // A prefix grant covers one plain command only: a chain, a pipe or a
  // redirection is granted as it stands.
  std::optional<std::string> masked = mask_shell_text(t);
  if (!masked || !is_plain_command(*masked)) return exact;
  // NAME=value assignments and the wrapper `command` before the program stay
  // in the grant, which covers no more of the program than its grant alone
  // would. Each is kept as written, so it must read the same masked.
  std::vector<std::string_view> words = command_words(t);
  size_t i = 0;
  for (; i < words.size() && (is_assignment(words[i]) || words[i] == "command"); ++i) {
    if (words[i].find_first_of("'\"\\$`") != std::string_view::npos) return exact;
  }
  if (i + 1 >= words.size()) return exact;
  std::string_view w1 = words[i], w2 = words[i + 1];
  if (w1 != program_name(w1) || w1.starts_with('-') || is_wrapper(w1)) return exact;
  if (w2.empty() || word_has_other_chars(w2) || w2[0] == '-') return exact;
  std::string text;
  for (size_t k = 0; k <= i + 1; ++k) {
    if (k > 0) text += ' ';
    text += words[k];
  }
  return Grant::command(std::move(text));
}

}  // namespace pelk
