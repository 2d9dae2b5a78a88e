// The engine list: built-in specs plus the commander's "engines.json".
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "detect/spec.h"

namespace pelk {

/// The built-in specs followed by the accepted entries of "engines.json" in
/// `data_dir`, in file order. Reads the file on every call; never fails.
std::vector<Spec> load_specs(const std::filesystem::path& data_dir);

/// The accepted entries of the text of an "engines.json", given the specs
/// already listed (whose ids are taken); none when the file as a whole is unusable.
std::optional<std::vector<Spec>> parse_engines_json(std::string_view text, const std::vector<Spec>& taken);

}  // namespace pelk
