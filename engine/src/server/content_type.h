// Content types of the web interface's files.
#pragma once

#include <filesystem>
#include <string>

namespace pelk {

/// The content type for a file's extension (case-insensitive);
/// "application/octet-stream" when it is not known.
std::string content_type_for(const std::filesystem::path& file);

}  // namespace pelk
