// Cutting the engine's git runs when it stops: a stop must not wait for a
// checkout of a large repository, and the desktop kills an engine that takes
// longer than its grace.
//
// A stop first cuts every git run that may end half way without harm (a
// worktree being made is then "cut off" and made again, a read is asked
// again). The steps of a merge into the main checkout, a sync or a commit in
// a member's tree run to their end under FinishGitSteps, until the last cut,
// which ends everything. Each cut git gets SIGTERM (git then removes its lock
// files and a half-made worktree) and SIGKILL half a second later. Once cut,
// a run that would be cut is refused without starting.
#pragma once

#include "base/result.h"

namespace pelk {

/// The error text of a git run refused or cut because the engine stops.
inline constexpr const char* kErrEngineStopping = "the engine is stopping";

/// The error of a git run refused or cut because the engine stops (its text
/// kErrEngineStopping).
Error engine_stopping();

/// True when `e` is the error of engine_stopping, however it was passed on.
bool is_engine_stopping(const Error& e);

/// Cuts the git runs outside FinishGitSteps, now and from now on.
void cut_git_runs();

/// Cuts every git run, now and from now on.
void cut_all_git_runs();

/// True once cut_git_runs or cut_all_git_runs was called.
bool git_runs_cut();

/// The descriptor that becomes readable when this thread's git runs are to
/// be cut (base/process.h run_process's cut_fd); -1 when it can't be made.
int git_cut_fd();

/// True when a git run started now on this thread would be cut at once.
bool git_run_refused();

/// While it lives, this thread's git runs go on past cut_git_runs: the steps
/// it guards leave the tree they write whole only when they all run.
class FinishGitSteps {
 public:
  FinishGitSteps();
  ~FinishGitSteps();
  FinishGitSteps(const FinishGitSteps&) = delete;
  FinishGitSteps& operator=(const FinishGitSteps&) = delete;
};

}  // namespace pelk
