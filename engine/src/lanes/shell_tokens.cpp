#include "lanes/shell_tokens.h"

#include <utility>

namespace pelk {

namespace {

bool is_glob_char(char c) { return c == '*' || c == '?' || c == '['; }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Words after which the shell still expects a command word.
bool keeps_command_position(const ShellToken& t) {
  if (t.quoted || t.unknown) return false;
  static constexpr std::string_view kWords[] = {"if",   "then", "else", "elif", "while", "until",
                                                "do",   "!",    "{",    "time", "exec"};
  for (auto w : kWords)
    if (t.text == w) return true;
  return is_assignment(t.text);  // before a command
}

class Reader {
 public:
  Reader(std::string_view s, bool operators) : s_(s), operators_(operators) {}

  std::vector<ShellToken> read() {
    while (i_ < s_.size()) step();
    end_word(false);
    return std::move(out_);
  }

 private:
  void literal(char c, bool quoted) {
    in_word_ = true;
    cur_.text += c;
    if (quoted && (is_glob_char(c) || c == '\\' || c == '{' || c == '}' || c == ',')) cur_.pattern += '\\';
    cur_.pattern += c;
    if (quoted) cur_.quoted = true;
  }

  // Ends the current word; `command_next` says whether the next one is a command word.
  void end_word(bool command_next) {
    if (in_word_ && delimiter_next_) {
      // The here-document's delimiter, not a word of the command.
      here_docs_.push_back({cur_.text, strip_tabs_});
      delimiter_next_ = false;
      cur_ = ShellToken{};
      in_word_ = false;
      if (command_next) command_ = true;
      return;
    }
    if (in_word_) {
      cur_.command = command_;
      if (target_next_) {
        // After ">&" a number or "-" is a descriptor, not a file.
        bool descriptor = dup_next_ && (cur_.text == "-" || cur_.text.find_first_not_of("0123456789") == std::string::npos);
        cur_.written = !descriptor;
        target_next_ = dup_next_ = false;
      }
      bool keep = command_ && keeps_command_position(cur_);
      out_.push_back(std::move(cur_));
      command_ = keep;
    }
    cur_ = ShellToken{};
    in_word_ = false;
    if (command_next) command_ = true;
  }

  // A '$' outside single quotes; `quoted` inside double quotes.
  void dollar(bool quoted) {
    char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    if (!operators_ && (quoted || next != '\'')) {
      literal('$', quoted);
      ++i_;
      return;
    }
    if (next == '(' || next == '[') {
      // A command (or arithmetic) substitution: the words inside are read on.
      cur_.unknown = true;
      in_word_ = true;
      ++i_;
      end_word(true);
      return;
    }
    if (!quoted && next == '\'') {
      i_ += 2;
      ansi_c_quote();
      return;
    }
    if (!quoted && next == '"') {  // $"..." reads as "..."
      ++i_;
      return;
    }
    if (next == '{' || is_name_char(next) || std::string_view("?$!#*@-").find(next) != std::string_view::npos) {
      // A parameter: kept as written, its value unknown.
      in_word_ = true;
      cur_.unknown = true;
      size_t end = i_ + 2;
      if (next == '{') {
        end = s_.find('}', i_);
        end = end == std::string_view::npos ? s_.size() : end + 1;
      } else if (is_name_char(next)) {
        while (end < s_.size() && is_name_char(s_[end])) ++end;
      }
      cur_.text.append(s_.substr(i_, end - i_));
      cur_.pattern.append(s_.substr(i_, end - i_));
      i_ = end;
      return;
    }
    literal('$', quoted);
    ++i_;
  }

  // The body of $'...', i_ just past the opening quote.
  void ansi_c_quote() {
    in_word_ = true;
    cur_.quoted = true;
    while (i_ < s_.size() && s_[i_] != '\'') {
      char c = s_[i_++];
      if (c != '\\' || i_ >= s_.size()) {
        literal(c, true);
        continue;
      }
      char e = s_[i_++];
      auto digits = [&](int base, int most) {
        int v = 0, n = 0;
        while (n < most && i_ < s_.size()) {
          char d = s_[i_];
          int x = d >= '0' && d <= '9' ? d - '0'
                  : (d | 0x20) >= 'a' && (d | 0x20) <= 'f' ? (d | 0x20) - 'a' + 10
                                                           : 99;
          if (x >= base) break;
          v = v * base + x;
          ++i_;
          ++n;
        }
        return n ? v : -1;
      };
      int v = -1;
      switch (e) {
        case 'n': v = '\n'; break;
        case 't': v = '\t'; break;
        case 'r': v = '\r'; break;
        case 'a': v = '\a'; break;
        case 'b': v = '\b'; break;
        case 'e': case 'E': v = 0x1b; break;
        case 'f': v = '\f'; break;
        case 'v': v = '\v'; break;
        case 'x': v = digits(16, 2); break;
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
          --i_;
          v = digits(8, 3);
          break;
        default: v = static_cast<unsigned char>(e); break;
      }
      if (v < 0) {  // "\x" without digits stands as written
        literal('\\', true);
        literal(e, true);
      } else if (v != 0) {  // the shell's words end at a NUL
        literal(static_cast<char>(v), true);
      }
    }
    ++i_;  // the closing quote
  }

  // At the start of a line: skips the bodies of the here-documents that the
  // line before opened, each up to the line that is its delimiter.
  void skip_here_documents() {
    for (const auto& [delimiter, strip_tabs] : here_docs_) {
      while (i_ < s_.size()) {
        size_t nl = s_.find('\n', i_);
        std::string_view line = s_.substr(i_, (nl == std::string_view::npos ? s_.size() : nl) - i_);
        i_ = nl == std::string_view::npos ? s_.size() : nl + 1;
        if (strip_tabs)
          while (!line.empty() && line[0] == '\t') line.remove_prefix(1);
        if (line == delimiter) break;
      }
    }
    here_docs_.clear();
  }

  void step() {
    char c = s_[i_];
    if (c == ' ' || c == '\t') {
      end_word(false);
      ++i_;
    } else if (c == '\n' || c == ';' || c == '|' || c == '&' ||
               (operators_ && (c == '(' || c == ')' || c == '`'))) {
      if (c == '`') {
        // An opening backtick glues its output to the word before it; the
        // closing one ends the last word inside, which is read as written.
        if (!in_backtick_) cur_.unknown = in_word_ || cur_.unknown;
        in_backtick_ = !in_backtick_;
      }
      end_word(true);
      ++i_;
      if (c == '\n') skip_here_documents();
    } else if (operators_ && (c == '<' || c == '>')) {
      bool command = command_;
      end_word(false);
      command_ = command;
      if (c == '>') {
        // An output redirection: its word is a file written. ">&" and ">|"
        // are one operator with it.
        target_next_ = true;
        if (i_ + 1 < s_.size() && s_[i_ + 1] == '&') {
          dup_next_ = true;
          ++i_;
        } else if (i_ + 1 < s_.size() && s_[i_ + 1] == '|') {
          ++i_;
        }
        ++i_;
        return;
      }
      target_next_ = false;
      if (s_.substr(i_).starts_with("<<<")) {  // a here-string: its word follows
        i_ += 3;
        return;
      }
      if (s_.substr(i_).starts_with("<<")) {
        // A here-document: its delimiter is the next word, its body the
        // lines after this one. The body is the command's input, not its words.
        i_ += 2;
        strip_tabs_ = i_ < s_.size() && s_[i_] == '-';
        if (strip_tabs_) ++i_;
        delimiter_next_ = true;
        return;
      }
      ++i_;
    } else if (c == '#' && !in_word_ && operators_) {
      size_t nl = s_.find('\n', i_);
      i_ = nl == std::string_view::npos ? s_.size() : nl;
    } else if (c == '\'') {
      in_word_ = true;
      cur_.quoted = true;
      size_t close = s_.find('\'', i_ + 1);
      if (close == std::string_view::npos) close = s_.size();
      for (size_t k = i_ + 1; k < close; ++k) literal(s_[k], true);
      i_ = close + 1;
    } else if (c == '"') {
      in_word_ = true;
      cur_.quoted = true;
      ++i_;
      while (i_ < s_.size() && s_[i_] != '"') {
        char d = s_[i_];
        char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
        if (d == '\\' && (next == '"' || next == '$' || next == '\\' || next == '`' || next == '\n')) {
          if (next != '\n') literal(next, true);
          i_ += 2;
        } else if (d == '$') {
          dollar(true);
        } else if (d == '`' && operators_) {
          // A substitution inside quotes: its value is unknown; its words are skipped.
          cur_.unknown = true;
          size_t close = s_.find('`', i_ + 1);
          i_ = close == std::string_view::npos ? s_.size() : close + 1;
        } else {
          literal(d, true);
          ++i_;
        }
      }
      ++i_;  // the closing quote
    } else if (c == '\\') {
      if (i_ + 1 < s_.size() && s_[i_ + 1] != '\n') literal(s_[i_ + 1], true);
      i_ += 2;
    } else if (c == '$') {
      dollar(false);
    } else {
      if (!in_word_ && c == '~') cur_.tilde = true;
      if (is_glob_char(c)) cur_.glob = true;
      if (c == '{') cur_.brace = true;
      literal(c, false);
      ++i_;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  std::vector<ShellToken> out_;
  ShellToken cur_;
  bool in_word_ = false;
  bool command_ = true;
  bool operators_;
  bool delimiter_next_ = false, strip_tabs_ = false;
  bool in_backtick_ = false;  // between an opening and a closing backtick
  bool target_next_ = false, dup_next_ = false;  // the next word is an output redirection's
  std::vector<std::pair<std::string, bool>> here_docs_;  // opened on this line: delimiter, strip tabs
};

}  // namespace

bool is_assignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0 || (word[0] >= '0' && word[0] <= '9')) return false;
  for (size_t i = 0; i < eq; ++i)
    if (!is_name_char(word[i])) return false;
  return true;
}

std::vector<ShellToken> shell_tokens(std::string_view command, bool operators) {
  return Reader(command, operators).read();
}

}  // namespace pelk
