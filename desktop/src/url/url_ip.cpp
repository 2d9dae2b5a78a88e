/*
 * Reads and writes IP hosts the way the URL host parser needs them. ipv4_number reads one dotted
 * part in decimal, octal or hex. ends_in_a_number decides whether a domain goes to parse_ipv4, and
 * parse_ipv4 packs up to four parts into 32 bits and writes them as dotted decimal. parse_ipv6
 * fills eight 16-bit pieces, with one optional "::" and an optional dotted IPv4 tail, then moves
 * the pieces after "::" to the end. ipv6_text writes the pieces back with the longest zero run
 * shortened.
 */
#include "url/url_ip.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "text/split.h"
#include "url/url_text.h"

namespace pelk {
namespace {

constexpr char kBadIpv4[] = "The URL's IPv4 address isn't valid.";
constexpr char kBadIpv6[] = "The URL's IPv6 address isn't valid.";

// One IPv4 part: decimal, "0x" hexadecimal or "0" octal; none when it isn't
// a number. Values past 2^32 count as too big, which the caller refuses.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // "0x" with no digits after it leaves s empty, so the loop never runs and the value is 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t n = 0;
  for (char c : s) {
    int d = hex_value(c);
    // A digit outside the radix fails: "08" and "09" are octal with a bad digit.
    if (d < 0 || d >= radix) return std::nullopt;
    n = n * radix + d;
    // Capping at 2^33 stops n * radix from overflowing, and the capped value still fails every
    // range check in parse_ipv4.
    if (n > (uint64_t(1) << 33)) n = uint64_t(1) << 33;  // far past any valid part
  }
  return n;
}

}  // namespace

bool ends_in_a_number(std::string_view s) {
  auto parts = split_on(s, '.');
  // A trailing dot is ignored ("1.2.3.4."), unless that empty label is the only one.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // A label of decimal digits counts even when it is not a valid number, as with "09", so
  // parse_ipv4 then refuses the whole host.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_on(s, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Error(kBadIpv4);
  std::vector<uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = ipv4_number(p);
    if (!n) return Error(kBadIpv4);
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Error(kBadIpv4);
  // The last part fills every byte the earlier parts left: with n parts it must be below
  // 256^(5-n). A single part must be below 2^32, two parts leave 2^24 for the last, and so on.
  if (numbers.back() >= (uint64_t(1) << (8 * (5 - numbers.size())))) return Error(kBadIpv4);
  uint64_t ip = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ip += numbers[i] << (8 * (3 - i));
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." + std::to_string((ip >> 8) & 255) +
         "." + std::to_string(ip & 255);
}

namespace {

std::string ipv6_text(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  static const char* hex = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    // The piece before the run already wrote its ":", so a run in the middle adds just one.
    // [1,0,0,2,0,0,0,3] gives "[1:0:0:2::3]".
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    uint16_t v = a[i];
    // Lower-case hex with no leading zeros; 0 gives "0".
    do {
      piece.insert(piece.begin(), hex[v & 15]);
      v >>= 4;
    } while (v);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

}  // namespace

Result<std::string> parse_ipv6(std::string_view host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return Error(kBadIpv6);
  std::string_view in = host.substr(1, host.size() - 2);
  std::array<uint16_t, 8> a{};
  int piece = 0, compress = -1;
  size_t p = 0;
  auto c = [&](size_t at) -> int { return at < in.size() ? static_cast<unsigned char>(in[at]) : -1; };
  auto digit = [](int ch) { return ch >= '0' && ch <= '9'; };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return Error(kBadIpv6);
    p += 2;
    // compress is the piece index where "::" stands; for a leading "::" it is 1.
    compress = ++piece;
  }
  while (c(p) != -1) {
    if (piece == 8) return Error(kBadIpv6);
    if (c(p) == ':') {
      // A second "::" fails.
      if (compress != -1) return Error(kBadIpv6);
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    // At most four hex digits per piece. A fifth digit is caught below as an unexpected character.
    while (length < 4 && c(p) != -1 && hex_value(char(c(p))) >= 0) {
      value = value * 16 + hex_value(char(c(p)));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return Error(kBadIpv6);
      // The digits just read as hex were really the first IPv4 part, so p goes back over them. The
      // tail needs two free pieces, so piece must be 6 or less.
      p -= length;
      if (piece > 6) return Error(kBadIpv6);
      int seen = 0;
      while (c(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (c(p) == '.' && seen < 4)
            ++p;
          else
            return Error(kBadIpv6);
        }
        if (!digit(c(p))) return Error(kBadIpv6);
        while (digit(c(p))) {
          int n = c(p) - '0';
          if (v4 == -1)
            v4 = n;
          else if (v4 == 0)
            return Error(kBadIpv6);
          else
            v4 = v4 * 10 + n;
          if (v4 > 255) return Error(kBadIpv6);
          ++p;
        }
        // Each IPv4 part shifts into the current piece, and every second part moves on to the next
        // piece.
        a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return Error(kBadIpv6);
      break;
    } else if (c(p) == ':') {
      ++p;
      // A single ":" at the end fails.
      if (c(p) == -1) return Error(kBadIpv6);
    } else if (c(p) != -1) {
      return Error(kBadIpv6);
    }
    a[piece++] = static_cast<uint16_t>(value);
  }
  if (compress != -1) {
    // The pieces written after "::" move to the end of the array. For "1::2", a = [1,2,0,...] with
    // compress 1 becomes [1,0,0,0,0,0,0,2].
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return Error(kBadIpv6);
  }
  return ipv6_text(a);
}

}  // namespace pelk
