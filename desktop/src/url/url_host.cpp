/*
 * Turns the host text of a URL into its serialised form. Text in brackets goes to parse_ipv6. For
 * non-special schemes, the text is checked against forbidden characters and kept as an opaque
 * host. For special schemes, the text is percent-decoded, checked as UTF-8 and mapped by
 * domain_to_ascii, which calls ICU's UTS #46 only when the domain is not plain ASCII or has an
 * "xn--" label. A result whose last label is a number is then read as IPv4. The ICU object is
 * built once and shared by all calls.
 */
#include "url/url_host.h"

#include <unicode/uidna.h>

#include <cstdint>

#include "base/text.h"
#include "text/split.h"
#include "url/url_ip.h"
#include "url/url_text.h"

namespace pelk {
namespace {

constexpr char kBadHost[] = "The URL's host isn't valid.";

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains also refuse every C0 control, "%" and DEL, on top of the host set.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Opaque hosts (schemes that aren't special): checked, and percent-encoded
// with the C0 control set.
Result<std::string> parse_opaque_host(std::string_view s) {
  std::string out;
  for (char32_t c : code_points(s)) {
    // "%" passes because opaque hosts stay percent-encoded. Non-ASCII code points skip the table
    // and are encoded.
    if (c != '%' && c < 0x80 && forbidden_host_char(static_cast<unsigned char>(c))) return Error(kBadHost);
    percent_encode(out, c, c0_control_set);
  }
  return out;
}

const UIDNA* uts46() {
  // Built on the first call and kept for the process. If ICU fails it stays nullptr, and
  // domain_to_ascii then refuses every domain that needs it.
  static const UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &err);
    return U_FAILURE(err) ? nullptr : made;
  }();
  return idna;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  bool ace = false;
  // An "xn--" label (case ignored) needs UTS #46 even when it is all ASCII, so that its Punycode
  // gets checked.
  for (std::string_view label : split_on(domain, '.')) ace = ace || ascii_lower(label.substr(0, 4)) == "xn--";
  if (ascii && !ace) {
    std::string out = ascii_lower(domain);
    if (out.empty()) return Error(kBadHost);
    return out;
  }
  const UIDNA* idna = uts46();
  if (!idna) return Error(kBadHost);
  // A first guess at the room needed. On overflow, n gives the exact length and the call runs
  // again with one byte to spare.
  std::string out(domain.size() * 4 + 64, '\0');
  UErrorCode err = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()), out.data(), int32_t(out.size()),
                                     &info, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(size_t(n) + 1, '\0');
    err = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()), out.data(), int32_t(out.size()), &info,
                               &err);
  }
  // The URL standard checks neither hyphens nor lengths (CheckHyphens and VerifyDnsLength off).
  constexpr uint32_t kNotChecked = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                   UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                   UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // n <= 0 also refuses an empty result.
  if (U_FAILURE(err) || (info.errors & ~kNotChecked) != 0 || n <= 0) return Error(kBadHost);
  out.resize(size_t(n));
  return out;
}

Result<std::string> parse_url_host(std::string_view text, bool special) {
  if (!text.empty() && text.front() == '[') {
    return parse_ipv6(text);
  }
  if (!special) return parse_opaque_host(text);
  std::string domain = percent_decode(text);
  if (!valid_utf8(domain)) return Error(kBadHost);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  // Runs on the mapped ASCII text, so it also catches forbidden characters that came from
  // percent-decoding, such as "%2F" turning into "/".
  for (unsigned char c : *ascii)
    if (forbidden_domain_char(c)) return Error(kBadHost);
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace pelk
