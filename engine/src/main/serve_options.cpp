/*
 * Turns serve's words into ServeOptions: each option takes the word after its first occurrence as
 * its value, and absent options keep the defaults.
 */
#include "main/serve_options.h"

#include <cstdlib>

#include "base/process.h"
#include "base/text.h"

namespace pelk {

namespace {

// The value after the first occurrence of `word`; none when absent or last.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view word) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != word) continue;
    // The value is taken as is, even when it starts with "--": "--data --ui" makes "--ui" the data
    // folder.
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string home_folder() {
  if (auto h = utf8_env("HOME")) return *h;
  if (auto h = utf8_env("USERPROFILE")) return *h;
  // "." is used when neither variable is set.
  return ".";
}

ServeOptions read_serve_options(const std::vector<std::string>& args) {
  ServeOptions o;
  auto data = option_value(args, "--data");
  o.data = data ? *data : home_folder() + "/.pelk";
  if (auto host = option_value(args, "--host")) o.host = *host;
  // An unparsable port falls back to 7799.
  if (auto port = option_value(args, "--port")) o.port = parse_port(*port).value_or(7799);
  o.ui = option_value(args, "--ui");
  for (const auto& a : args) {
    // The flag counts anywhere, even as another option's value.
    if (a == "--exit-with-stdin") o.exit_with_stdin = true;
  }
  return o;
}

}  // namespace pelk
