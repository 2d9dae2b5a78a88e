// Asking an installed agent tool for its version ("--version").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

/// The longest a version probe may run before it is killed.
constexpr int kVersionProbeLimitMs = 6000;

/// Runs `program --version` in its own process group with its output in a
/// private temporary file, and picks the version from what it printed. None
/// when it cannot start, runs 6 s or longer, prints nothing usable, or the
/// engine is ending. The probe is killed if the engine ends before it does.
/// `env` is the child's whole environment; none inherits the engine's.
std::optional<std::string> probe_version(const std::string& program,
                                         const std::optional<std::vector<std::string>>& env = std::nullopt);

/// Kills the process group of every probe still running, and keeps new ones
/// from starting: for the engine's end. Safe from any thread.
void end_version_probes();

/// The version in a tool's output: from the first non-empty line, the first
/// word that looks like "1.2" (after an optional "v"), else the whole line;
/// leading "v"s removed, at most 32 characters. None without a non-empty line.
std::optional<std::string> pick_version(std::string_view output);

}  // namespace pelk
