#include "workspaces/git_cut.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace pelk {

namespace {

// A pipe that is written once, on its cut, and never read: from then on it
// stays readable for every poll. Never closed, so usable at exit.
class CutPipe {
 public:
  CutPipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  int read_end() const { return fds_[0]; }
  void cut() {
    if (done_.exchange(true) || fds_[1] < 0) return;
    char c = 1;
    while (::write(fds_[1], &c, 1) < 0 && errno == EINTR) {
    }
  }
  bool done() const { return done_.load(); }

 private:
  int fds_[2];
  std::atomic<bool> done_{false};
};

CutPipe& first_cut() {
  static auto* p = new CutPipe();
  return *p;
}

CutPipe& last_cut() {
  static auto* p = new CutPipe();
  return *p;
}

// How many FinishGitSteps this thread is inside.
thread_local int t_finishing = 0;

CutPipe& this_threads_cut() { return t_finishing > 0 ? last_cut() : first_cut(); }

// The kind of the engine's stop error: only its address counts.
constexpr char kStoppingKind = 0;

}  // namespace

Error engine_stopping() {
  Error e(kErrEngineStopping);
  e.kind = &kStoppingKind;
  return e;
}

bool is_engine_stopping(const Error& e) { return e.kind == &kStoppingKind; }

void cut_git_runs() { first_cut().cut(); }

void cut_all_git_runs() {
  first_cut().cut();
  last_cut().cut();
}

bool git_runs_cut() { return first_cut().done(); }

int git_cut_fd() { return this_threads_cut().read_end(); }

bool git_run_refused() { return this_threads_cut().done(); }

FinishGitSteps::FinishGitSteps() { ++t_finishing; }

FinishGitSteps::~FinishGitSteps() { --t_finishing; }

}  // namespace pelk
