// The risky options of each program: those with which it starts another
// program or a shell (a command among its words, a program it is told to
// find, a hook folder, a file of settings that may name programs), reads
// past the folder (following links, names read from elsewhere), or writes
// outside the folder or into the user's or the machine's settings. git's
// subcommands that write the repository's shared git folder are risky in
// all but their reading forms.
#pragma once

#include <string_view>
#include <vector>

namespace pelk {

/// True when the arguments of `program` (the first word, compared exactly)
/// hold a risky option: git rebase -x, git config core.pager, git config
/// --global, git remote add, git tag -d, make --eval, tar --to-command, tar
/// -P, npm install -g, find -delete, grep -R, ...
bool has_risky_option(std::string_view program, const std::vector<std::string_view>& args);

/// True when a git config key, in any case, is one whose value git runs or
/// that brings in programs: core.fsmonitor, core.hooksPath, diff.*.textconv,
/// filter.*.clean, alias.*, include.path, ...
bool git_key_runs_program(std::string_view key);

}  // namespace pelk
