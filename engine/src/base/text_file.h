// Reading small text files whole: settings, tokens, version stamps.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pelk {

/// The whole file as UTF-8 text; none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& p);

}  // namespace pelk
