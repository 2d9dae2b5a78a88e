// Options and settings with which a program starts another program or a
// shell: a command given among its words, a program it is told to find, a
// hook folder, a file of settings that may name programs.
#pragma once

#include <string_view>
#include <vector>

namespace pelk {

/// True when the arguments make `program` (the first word, compared exactly)
/// start another program or a shell: git rebase -x, git config core.pager,
/// git submodule foreach, make --eval, tar --to-command, ...
bool starts_another_program(std::string_view program, const std::vector<std::string_view>& args);

/// True when a git config key, in any case, is one whose value git runs or
/// that brings in programs: core.fsmonitor, core.hooksPath, diff.*.textconv,
/// filter.*.clean, alias.*, include.path, ...
bool git_key_runs_program(std::string_view key);

}  // namespace pelk
