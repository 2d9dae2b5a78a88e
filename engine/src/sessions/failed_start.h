// A terminal program that ends by itself with a failure right after its
// start did not start: its member's jobs go back and the commander is told
// why, in the program's own last words.
#pragma once

#include <cstdint>
#include <string>

#include "base/process.h"

namespace pelk {

class Hub;

/// How soon after its start a failing end counts as a failed start (ms).
constexpr int64_t kFailedStartMs = 5000;

/// True when a program that ended by itself after `ran_ms` with `status`
/// failed to start: a non-zero exit code or a signal, within kFailedStartMs.
bool is_failed_start(const ExitStatus& status, int64_t ran_ms);

/// "<program> ended at once (<status>): <last line>" (without the last part
/// when the program printed nothing).
std::string failed_start_reason(const std::string& program, const ExitStatus& status, const std::string& last_line);

/// Hands every todo the member holds in 'doing' back as the dispatcher does
/// with a job it could not deliver; with none, toasts "<name> couldn't
/// start: <why>.". REQUIRES: no hub lock held.
void terminal_failed_start(Hub& hub, const std::string& member_id, const std::string& why);

}  // namespace pelk
