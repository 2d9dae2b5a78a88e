// The grammar is the one nlohmann::json reads strictly: a leading UTF-8 byte
// order mark, then one value between white space; \u escapes must pair their
// surrogates; no control character inside a string; valid UTF-8; no number
// past the range of a double. Where a token may start, a NUL byte ends the
// text: the parser reads no further.
#include "base/json_outline.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "base/text.h"

namespace pelk {
namespace {

// A number with no more whole digits than this, and no exponent, is a finite double.
constexpr size_t kDoubleDigits = 308;

// A key whose text is longer than this cannot spell, even all in \u escapes,
// one of the short names looked for.
constexpr size_t kLongestEscapedName = 64;

class Outliner {
 public:
  Outliner(std::string_view text, std::span<const std::string_view> names) : t_(text), names_(names) {
    out_.found.resize(names.size());
  }

  JsonOutline run() {
    if (t_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
    if (!value_then_rest()) return {};
    space();
    // Outside strings a byte past ASCII is already wrong: the text read is
    // valid UTF-8 when its strings are.
    if (i_ != t_.size() || !valid_utf8(t_)) return {};
    out_.valid = true;
    return std::move(out_);
  }

 private:
  bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }

  // Skips white space up to the next token; a NUL there ends the text.
  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    if (i_ < t_.size() && t_[i_] == '\0') t_ = t_.substr(0, i_);
  }

  // Reads one value, containers included, without recursion.
  bool value_then_rest() {
    for (;;) {
      space();
      if (i_ >= t_.size()) return false;
      ++out_.values;
      char c = t_[i_];
      if (c == '{' || c == '[') {
        if (depth_ == kJsonDepthLimit) return false;
        stack_[depth_++] = c;
        ++i_;
        space();
        if (at(c == '{' ? '}' : ']')) {
          ++i_;
          --depth_;
        } else if (c == '{') {
          if (!key()) return false;
          continue;
        } else {
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: close containers, or go on to the next member.
      for (;;) {
        if (depth_ == 1 && pending_ >= 0) {
          out_.found[static_cast<size_t>(pending_)] = t_.substr(value_start_, i_ - value_start_);
          pending_ = -1;
        }
        if (depth_ == 0) return true;
        space();
        if (at(',')) {
          ++i_;
          if (stack_[depth_ - 1] == '{' && !key()) return false;
          break;
        }
        if (!at(stack_[depth_ - 1] == '{' ? '}' : ']')) return false;
        ++i_;
        --depth_;
      }
    }
  }

  // Reads `"key" :` in an object, noting where a wanted top-level member's value starts.
  bool key() {
    space();
    size_t start = i_;
    if (!string()) return false;
    ++out_.values;
    int named = depth_ == 1 ? wanted(t_.substr(start, i_ - start)) : -1;
    space();
    if (!at(':')) return false;
    ++i_;
    space();
    if (depth_ == 1) {
      pending_ = named;
      value_start_ = i_;
    }
    return true;
  }

  // The index in names_ of a key given as written, quotes included; -1 when none.
  int wanted(std::string_view quoted) const {
    if (names_.empty()) return -1;
    std::string_view bare = quoted.substr(1, quoted.size() - 2);
    std::string decoded;
    if (bare.find('\\') != std::string_view::npos) {
      if (quoted.size() > kLongestEscapedName) return -1;
      auto j = parse_json(quoted);
      if (!j || !j->is_string()) return -1;
      decoded = j->get<std::string>();
      bare = decoded;
    }
    for (size_t k = 0; k < names_.size(); ++k)
      if (names_[k] == bare) return static_cast<int>(k);
    return -1;
  }

  bool scalar() {
    char c = t_[i_];
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (std::string_view word : {"true", "false", "null"}) {
      if (t_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return true;
      }
    }
    return false;
  }

  bool digits() {
    size_t from = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    return i_ > from;
  }

  // A number, which the parser refuses when it is beyond the range of a double.
  bool number() {
    size_t start = i_;
    if (at('-')) ++i_;
    size_t whole = i_;
    if (at('0')) ++i_;
    else if (!digits()) return false;
    bool large = i_ - whole > kDoubleDigits;
    if (at('.')) {
      ++i_;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      large = true;
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (!digits()) return false;
    }
    if (!large) return true;
    std::string written(t_.substr(start, i_ - start));
    return std::isfinite(std::strtod(written.c_str(), nullptr));
  }

  // Four hex digits after "\u"; -1 when they are not.
  long hex4() {
    if (t_.size() - i_ < 4) return -1;
    long v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t_[i_ + k];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    i_ += 4;
    return v;
  }

  bool string() {
    if (!at('"')) return false;
    ++i_;
    for (;;) {
      if (i_ >= t_.size()) return false;
      unsigned char c = static_cast<unsigned char>(t_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i_ >= t_.size()) return false;
      switch (t_[i_++]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          long cp = hex4();
          if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (t_.substr(i_, 2) != "\\u") return false;
            i_ += 2;
            long low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
          }
          break;
        }
        default: return false;
      }
    }
  }

  std::string_view t_;
  std::span<const std::string_view> names_;
  size_t i_ = 0;
  std::array<char, kJsonDepthLimit> stack_{};
  int depth_ = 0;
  int pending_ = -1;  // the wanted member whose value is being read
  size_t value_start_ = 0;
  JsonOutline out_;
};

}  // namespace

JsonOutline outline_json(std::string_view text, std::span<const std::string_view> names) {
  return Outliner(text, names).run();
}

}  // namespace pelk
