// A terminal program that ends by itself right after its start, or before
// its job's text was typed into it, did not start: its member's jobs go back
// with the program's own last words, and the dispatcher leaves the member out
// until a program of it starts again or the commander acts on it.
#pragma once

#include <cstdint>
#include <string>

#include "base/process.h"
#include "hub/member_stopped.h"

namespace pelk {

class Hub;

/// How soon after its start a failing end counts as a failed start (ms). A
/// terminal that stays open longer has started.
constexpr int64_t kFailedStartMs = 5000;

/// True when a program that ended by itself after `ran_ms` with `status`
/// failed to start: a non-zero exit code or a signal, within kFailedStartMs.
bool is_failed_start(const ExitStatus& status, int64_t ran_ms);

/// True when a program that ended by itself after `ran_ms` takes its
/// member's jobs in 'doing' back with it: an end within kFailedStartMs
/// whatever its exit code, or an end before its job's text was typed.
bool hands_back_jobs(int64_t ran_ms, bool job_untyped);

/// "<program> ended at once (<status>): <last line>" (without the last part
/// when the program printed nothing).
std::string failed_start_reason(const std::string& program, const ExitStatus& status, const std::string& last_line);

/// Hands each of `held` back as the dispatcher does with a job it could not
/// deliver and then runs the dispatcher; with none, toasts "<name> couldn't
/// start: <why>.". The member is already left out (set_start_failed).
/// REQUIRES: no hub lock held.
void terminal_failed_start(Hub& hub, const std::string& member_id, const HeldTodos& held, const std::string& why);

/// Leaves the member out of dispatch after a failed start, or lets it back
/// in; a member without a Session gets one to keep the mark.
/// REQUIRES: no hub lock held.
void set_start_failed(Hub& hub, const std::string& member_id, bool failed);

}  // namespace pelk
