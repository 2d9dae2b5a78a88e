// The engine list: built-in specs plus the commander's "engines.json".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detect/spec.h"

namespace pelk {

/// An entry of "engines.json" that is not used. `id` is the entry's id as
/// written (empty when it has none, or when the whole file is not used);
/// `why` says why in words for the commander, without a full stop.
struct SkippedSpec {
  std::string id;
  std::string why;
};

/// The built-in specs followed by the accepted entries of "engines.json" in
/// `data_dir`, in file order. Reads the file on every call; never fails.
/// When `skipped` is given, what the file has that is left out is added to
/// it (see skipped_specs).
std::vector<Spec> load_specs(const std::filesystem::path& data_dir, std::vector<SkippedSpec>* skipped = nullptr);

/// The accepted entries of the text of an "engines.json", given the specs
/// already listed (whose ids are taken); none when the file as a whole is
/// unusable. When `skipped` is given, each entry left out (or the whole file)
/// is added to it with its reason.
std::optional<std::vector<Spec>> parse_engines_json(std::string_view text, const std::vector<Spec>& taken,
                                                    std::vector<SkippedSpec>* skipped = nullptr);

/// What load_specs leaves out of the "engines.json" in `data_dir`, and why;
/// empty when there is no such file or every entry is used.
std::vector<SkippedSpec> skipped_specs(const std::filesystem::path& data_dir);

/// The sentence for an engine that no spec matches: "Unknown engine <engine>.
/// Add it to engines.json to use it.", unless "engines.json" has an entry
/// with that id that is left out, or is not read at all; then it says why.
std::string unknown_engine_sentence(const std::filesystem::path& data_dir, const std::string& engine);

}  // namespace pelk
