// The reaping parent between the engine and an agent run without the
// sandbox, as bwrap is inside it. An agent reaps only the children it started
// (Node does), so what its commands orphan would stay a zombie below it for
// its whole life; below this parent it is reaped at once.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

namespace pelk {

/// The word after the engine's program that makes it this parent (not for
/// people: the usage doesn't name it).
inline constexpr const char* kReaperWord = "__reaper";

/// The parent-death signal the engine starts this parent with: when the
/// engine ends, however it ends, the parent ends the program and every
/// process below it, and then itself.
inline constexpr int kReaperDeathSignal = SIGUSR1;

/// Runs `argv` (a program's path and its arguments, null-ended) as this
/// process's only direct child, is the reaper of every process it orphans and
/// reaps them as they end, and ends as the program ends: with its exit code, or
/// by its signal. Hang-ups and SIGTERM are passed on to the program; the
/// terminal's interrupt, quit and job-control signals reach it from its
/// terminal alone; kReaperDeathSignal ends its whole tree. A pipe on its
/// standard input is the program's alone: once the program is gone, a write
/// to it fails. Never returns.
[[noreturn]] void run_child_reaper(char** argv);

/// The argument vector that starts `argv` below the reaping parent, `program`
/// being the engine's own program file.
std::vector<std::string> reaped_command(const std::string& program, std::vector<std::string> argv);

}  // namespace pelk
