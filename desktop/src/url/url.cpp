/*
 * Parses an absolute URL with one state machine that walks the text's code points, and writes a
 * Url back out with href. parse_absolute_url first trims and strips the input, then moves a
 * position p through it. Each State handles one code point, gathers text in a shared buffer and
 * picks the next state, and many states step p back so that the next state reads the same code
 * point again. Hosts go to parse_url_host, and the percent-encode sets decide which userinfo,
 * path, query and fragment characters become %XX. The first failure returns an Error sentence and
 * no Url.
 */
#include "url/url.h"

#include "base/text.h"
#include "url/url_host.h"
#include "url/url_text.h"

namespace pelk {
namespace {

// Read in place of a code point once p is past the end; it is outside the Unicode range, so no
// real input can match it.
constexpr char32_t kEof = 0xFFFFFFFF;
constexpr char kNotAUrl[] = "The text isn't an absolute URL.";

enum class State {
  SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority, Authority, Host,
  Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

bool ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
char32_t lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// With normalized_only set, only "X:" counts; otherwise "X|" does too. The byte is cast to
// unsigned char first, so bytes of 0x80 and above stay large values and never test as letters.
bool windows_drive_letter(const std::string& s, bool normalized_only = false) {
  return s.size() == 2 && ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// Segments arrive already percent-encoded, so "%2e" and "%2E" both count as a dot.
bool single_dot(const std::string& s) { return s == "." || ascii_lower(s) == "%2e"; }
bool double_dot(const std::string& s) {
  std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && windows_drive_letter(url.path[0], true)) return;
  if (!url.path.empty()) url.path.pop_back();
}

}  // namespace

std::optional<uint16_t> scheme_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Special means either "file" or a scheme that has a default port.
bool Url::special() const { return scheme == "file" || scheme_default_port(scheme).has_value(); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  if (opaque_path) {
    out += *opaque_path;
  } else {
    for (const std::string& segment : path) out += "/" + segment;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse_absolute_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go, and every tab and newline.
  size_t from = 0, to = text.size();
  while (from < to && static_cast<unsigned char>(text[from]) <= 0x20) ++from;
  while (to > from && static_cast<unsigned char>(text[to - 1]) <= 0x20) --to;
  std::string cleaned;
  for (char c : text.substr(from, to - from))
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  // The states work on code points, so a multibyte character is one step of p and one entry in
  // buffer.
  const std::u32string in = code_points(cleaned);

  Url url;
  State state = State::SchemeStart;
  std::u32string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // p is signed because states use --p to read the current code point again in the next state, and
  // the loop's ++p then brings it back.
  for (int64_t p = 0;; ++p) {
    char32_t c = p < int64_t(in.size()) ? in[size_t(p)] : kEof;
    auto remaining_starts_with = [&](char32_t next) { return p + 1 < int64_t(in.size()) && in[size_t(p + 1)] == next; };
    // Taken from the scheme at the start of each step, so it holds from the step after the ":"
    // that sets the scheme.
    bool special = url.special();
    // A "?" or "#" that ends the path: the query or the fragment starts.
    auto query_or_fragment = [&]() -> bool {
      if (c == '?') {
        url.query = "";
        state = State::Query;
      } else if (c == '#') {
        url.fragment = "";
        state = State::Fragment;
      } else {
        return false;
      }
      return true;
    };
    switch (state) {
      case State::SchemeStart:
        // The first code point must be an ASCII letter, so empty input (read as kEof) is refused
        // here.
        if (!ascii_alpha(c)) return Error(kNotAUrl);
        buffer += lower(c);
        state = State::Scheme;
        break;
      case State::Scheme:
        if (ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(c);
        } else if (c == ':') {
          url.scheme = utf8(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = "";
            // Non-special schemes with no "/" after ":" ("mailto:a@b") take an opaque path instead
            // of segments.
            state = State::OpaquePath;
          }
        } else {
          return Error(kNotAUrl);  // no scheme, and there is no base URL to lean on
        }
        break;
      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        // For "//", the ++p plus the loop's ++p skips both slashes. Otherwise --p hands the same
        // code point to the next state, which skips any further slashes and backslashes.
        if (c == '/' && remaining_starts_with('/'))
          ++p;
        else
          --p;
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t b : buffer) {
            // Only the first ":" separates username from password. Later ones are encoded into the
            // password as "%3A".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username, b, userinfo_set);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return Error("The URL names credentials but no host.");
          p -= int64_t(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += c;
        }
        break;
      case State::Host:
        // A ":" inside "[...]" belongs to an IPv6 address, not to a port.
        if ((c == ':' && !inside_brackets) || c == kEof || c == '/' || c == '?' || c == '#' ||
            (special && c == '\\')) {
          bool port_follows = c == ':';
          if (buffer.empty() && (port_follows || special)) return Error("The URL has no host.");
          auto host = parse_url_host(utf8(buffer), special);
          if (!host) return host.error();
          url.host = *host;
          buffer.clear();
          state = port_follows ? State::Port : State::PathStart;
          // The terminator is read again by PathStart. With a port, the ":" is consumed here.
          if (!port_follows) --p;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;
      case State::Port:
        if (ascii_digit(c)) {
          buffer += c;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char32_t d : buffer) {
              // Checked after every digit, so a long run of digits can never overflow: "99999"
              // fails at its fifth digit. Leading zeros do no harm: "0080" is 80.
              port = port * 10 + (d - '0');
              if (port > 65535) return Error("The URL's port isn't valid.");
            }
            if (scheme_default_port(url.scheme) != port) url.port = static_cast<uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return Error("The URL's port isn't valid.");
        }
        break;
      case State::File:
      case State::FileSlash:
        // File URLs always get a host, at least "", so href writes them with "//".
        if (state == State::File) url.host = "";
        if (c == '/' || c == '\\') {
          state = state == State::File ? State::FileSlash : State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          std::string b = utf8(buffer);
          if (windows_drive_letter(b)) {
            state = State::Path;  // the drive letter stays in the buffer and starts the path
          } else if (b.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = parse_url_host(b, true);
            if (!host) return host.error();
            url.host = *host == "localhost" ? "" : *host;
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += c;
        }
        break;
      case State::PathStart:
        // In special schemes one leading "/" or "\" is consumed. Non-special URLs at the end of
        // the text get no path segment at all.
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (query_or_fragment()) {
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          std::string segment = utf8(buffer);
          bool slash = c == '/' || (special && c == '\\');
          if (double_dot(segment)) {
            shorten_path(url);
            if (!slash) url.path.push_back("");
          } else if (single_dot(segment)) {
            if (!slash) url.path.push_back("");
          } else {
            if (url.scheme == "file" && url.path.empty() && windows_drive_letter(segment)) segment[1] = ':';
            url.path.push_back(segment);
          }
          buffer.clear();
          query_or_fragment();
        } else {
          std::string encoded;
          percent_encode(encoded, c, path_set);
          // Encoded text goes back into the code-point buffer, so the dot checks see a typed "%2e"
          // as it stands.
          for (char32_t e : code_points(encoded)) buffer += e;
        }
        break;
      case State::OpaquePath:
        if (!query_or_fragment() && c != kEof) {
          percent_encode(*url.opaque_path, c, c0_control_set);
        }
        break;
      case State::Query:
        if (c == '#' || c == kEof) {
          // The whole query is encoded at "#" or the end. Special schemes also encode "'".
          for (char32_t b : buffer) percent_encode(*url.query, b, special ? special_query_set : query_set);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer += c;
        }
        break;
      case State::Fragment:
        if (c != kEof) percent_encode(*url.fragment, c, fragment_set);
        break;
    }
    // The loop stops only when kEof was read at or past the end. A --p on kEof sets p back to the
    // last index, so the loop's ++p brings p to the end again and the new state reads kEof too.
    if (c == kEof && p >= int64_t(in.size())) break;
  }
  return url;
}

}  // namespace pelk
