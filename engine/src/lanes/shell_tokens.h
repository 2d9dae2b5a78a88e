// The words of a shell command as the shell reads them, for the rules that
// must see through quoting: quotes removed, escapes applied, and what each
// word would still expand to (globs, variables) remembered.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelk {

/// One word of a shell command after quote removal.
struct ShellToken {
  std::string text;     // the word's value, quotes removed and escapes applied
  std::string pattern;  // the same as an fnmatch pattern: quoted glob and brace characters escaped
  bool glob = false;    // holds an unquoted '*', '?' or '['
  bool unknown = false; // holds an expansion whose value cannot be known ($X, $(...), `...`)
  bool tilde = false;   // begins with an unquoted '~'
  bool quoted = false;  // some part of it was quoted or escaped
  bool command = false; // stands where the shell expects a command word
  bool brace = false;   // holds an unquoted '{' (a brace expansion, maybe)
  bool written = false; // the file of an output redirection (> x, >> x, &> x, >| x, >&x)
};

/// True when `word` is NAME=value, which sets a variable for the command after it.
bool is_assignment(std::string_view word);

/// The words of a command, split at unquoted white space and at the shell's
/// operators ; | & < > ( ) and the backtick. Text inside $'...' has its
/// escapes decoded; "$(" and a backtick end the word before them, whose text
/// is then unknown, and the words inside are read as words too. The body of
/// a here-document is skipped. An unterminated quote runs to the end of the
/// text.
/// With `operators` false only white space, ';', '|' and '&' separate words,
/// and a '$' other than that of $'...' is an ordinary character.
std::vector<ShellToken> shell_tokens(std::string_view command, bool operators = true);

}  // namespace pelk
