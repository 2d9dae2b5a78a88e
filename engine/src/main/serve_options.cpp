#include "main/serve_options.h"

#include <cstdlib>

#include "base/text.h"

namespace pelk {

namespace {

// The value after the first occurrence of `word`; none when absent or last.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view word) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != word) continue;
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> unicode_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
    if (n > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(n);
}

std::string home_folder() {
  if (auto h = unicode_env("HOME")) return *h;
  if (auto h = unicode_env("USERPROFILE")) return *h;
  return ".";
}

ServeOptions read_serve_options(const std::vector<std::string>& args) {
  ServeOptions o;
  auto data = option_value(args, "--data");
  o.data = data ? *data : home_folder() + "/.pelk";
  if (auto host = option_value(args, "--host")) o.host = *host;
  if (auto port = option_value(args, "--port")) o.port = parse_port(*port).value_or(7799);
  o.ui = option_value(args, "--ui");
  for (const auto& a : args) {
    if (a == "--exit-with-stdin") o.exit_with_stdin = true;
  }
  return o;
}

}  // namespace pelk
