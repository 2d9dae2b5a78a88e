#include "shell/engine_address.h"

#include <glib.h>

#include "base/text.h"

namespace pelk {

std::optional<std::string> announced_address(std::string_view line) {
  if (line.find("#token=") == std::string_view::npos) return std::nullopt;
  size_t at = line.find("http://");
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(trim(line.substr(at)));
}

std::optional<uint16_t> local_engine_port(std::string_view address) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (address.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view port = address.substr(prefix.size());
  return parse_port(port.substr(0, port.find('/')));
}

std::optional<std::string> parse_url(std::string_view text, std::string* error) {
  std::string s(text);
  GError* err = nullptr;
  GUri* uri = g_uri_parse(s.c_str(), G_URI_FLAGS_ENCODED, &err);
  if (!uri) {
    if (error) *error = err ? err->message : "invalid URL";
    if (err) g_error_free(err);
    return std::nullopt;
  }
  char* str = g_uri_to_string(uri);
  std::optional<std::string> out = std::string(str);
  g_free(str);
  g_uri_unref(uri);
  return out;
}

std::optional<std::string> url_origin(std::string_view url) {
  std::string s(url);
  GUri* uri = g_uri_parse(s.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri) return std::nullopt;
  std::string scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  std::optional<std::string> out;
  if ((scheme == "http" || scheme == "https") && host && *host) {
    int port = g_uri_get_port(uri);
    if (port < 0) port = scheme == "http" ? 80 : 443;
    out = scheme + "://" + ascii_lower(host) + ":" + std::to_string(port);
  }
  g_uri_unref(uri);
  return out;
}

}  // namespace pelk
