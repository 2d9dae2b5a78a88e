#include "shell/engine_address.h"

#include "base/text.h"
#include "url/url.h"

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
  auto url = parse_absolute_url(text);
  if (!url) {
    if (error) *error = url.error().text;
    return std::nullopt;
  }
  return url->href();
}

bool web_url(const Url& url) {
  return (url.scheme == "http" || url.scheme == "https") && url.host && !url.host->empty();
}

std::optional<std::string> url_origin(std::string_view text) {
  auto url = parse_absolute_url(text);
  if (!url || !web_url(*url)) return std::nullopt;
  uint16_t port = url->port.value_or(*scheme_default_port(url->scheme));
  return url->scheme + "://" + *url->host + ":" + std::to_string(port);
}

}  // namespace pelk
