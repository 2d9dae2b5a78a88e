// What `pelk serve` runs with, read from its command line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/oneshot.h"

namespace pelk {

/// Fires once when the engine should stop in order (end of standard input).
using ShutdownSignal = OneShot<bool>;

/// The serve options. `token`, `exe` and `shutdown` are filled by engine_main.
struct ServeOptions {
  std::string data;
  std::string host = "127.0.0.1";
  uint16_t port = 7799;
  std::optional<std::string> ui;
  bool exit_with_stdin = false;
  std::string token;
  std::filesystem::path exe;
  std::shared_ptr<ShutdownSignal> shutdown;
};

/// Reads --data, --host, --port, --ui and --exit-with-stdin from anywhere in `args`.
/// Only the first occurrence of an option counts; a trailing option word has no value.
ServeOptions read_serve_options(const std::vector<std::string>& args);

/// HOME, else USERPROFILE (each when set and valid UTF-8, empty counts), else ".".
std::string home_folder();

}  // namespace pelk
