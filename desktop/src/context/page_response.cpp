/*
 * Builds the answers of the own-page scheme. own_page_response_from decompresses the asset and
 * sets its content type by extension. An .html page also gets a random nonce stamped on its
 * <style> start tags and a policy carrying the script hashes and that nonce. Other files go out
 * unchanged with no policy. own_page_response serves the built-in table with hashes read once.
 */
#include "context/page_response.h"

#include "base/random.h"
#include "context/app_config.h"

namespace pelk {
namespace {

bool is_page(std::string_view path) { return path.ends_with(".html"); }

// Inserts `extra` (with a leading space) at the end of directive `name` in `policy`.
void extend_directive(std::string& policy, std::string_view name, std::string_view extra) {
  // The trailing space anchors the name, and the text goes before the directive's ';', so
  // "script-src 'self';" becomes "script-src 'self' 'sha256-…';". A missing directive leaves the
  // policy unchanged.
  std::string head = std::string(name) + " ";
  size_t at = policy.find(head);
  if (at == std::string::npos) return;
  size_t end = policy.find(';', at);
  if (end == std::string::npos) end = policy.size();
  policy.insert(end, " " + std::string(extra));
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string content_type_for(std::string_view path) {
  struct Kind { std::string_view ext, type; };
  static const Kind kinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".woff2", "font/woff2"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
  };
  for (const Kind& k : kinds) {
    // The first matching suffix wins and the test is case-sensitive, so "/LOGO.PNG" is served as
    // application/octet-stream.
    if (path.ends_with(k.ext)) return std::string(k.type);
  }
  return "application/octet-stream";
}

std::string page_policy(std::span<const std::string> script_hashes, std::string_view nonce) {
  std::string policy = content_security_policy();
  std::string hashes;
  for (const std::string& h : script_hashes) {
    if (!hashes.empty()) hashes += ' ';
    hashes += h;
  }
  // With no hashes or an empty nonce, the matching directive keeps only its base sources.
  if (!hashes.empty()) extend_directive(policy, "script-src", hashes);
  if (!nonce.empty()) extend_directive(policy, "style-src", "'nonce-" + std::string(nonce) + "'");
  return policy;
}

std::string add_style_nonce(std::string_view html, std::string_view nonce) {
  std::string out;
  out.reserve(html.size() + 64);
  size_t i = 0;
  while (i < html.size()) {
    // A start tag "<style" followed by white space, ">" or "/".
    if (html[i] == '<' && i + 6 <= html.size() && ascii_iequal(html.substr(i + 1, 5), "style") &&
        (i + 6 == html.size() || html[i + 6] == '>' || html[i + 6] == ' ' || html[i + 6] == '\t' ||
         html[i + 6] == '\n' || html[i + 6] == '\r' || html[i + 6] == '/')) {
      // The bound check keeps the five-character compare inside the input: "<styles>" and
      // "</style>" do not match, but "<STYLE>" does. The tag name is copied as written with the
      // attribute right after it, so "<style>" becomes "<style nonce="…">".
      out.append(html.substr(i, 6));
      out += " nonce=\"";
      out += nonce;
      out += '"';
      i += 6;
      continue;
    }
    out += html[i++];
  }
  return out;
}

std::optional<PageResponse> own_page_response_from(std::span<const PageAsset> table,
                                                   std::span<const std::string> script_hashes,
                                                   std::string_view path) {
  std::optional<std::string> body = find_page_asset(table, path);
  if (!body) return std::nullopt;
  PageResponse r;
  r.content_type = content_type_for(path);
  if (is_page(path)) {
    // A fresh nonce on every load: 16 random bytes, hexadecimal.
    std::string nonce = random_token();
    r.body = add_style_nonce(*body, nonce);
    r.csp = page_policy(script_hashes, nonce);
  } else {
    r.body = std::move(*body);
  }
  return r;
}

std::optional<PageResponse> own_page_response(std::string_view path) {
  // Initialised once, on the first call; later calls reuse the same hashes.
  static const std::vector<std::string> hashes = embedded_script_hashes();
  return own_page_response_from(embedded_page_assets(), hashes, path);
}

}  // namespace pelk
