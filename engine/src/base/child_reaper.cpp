#include "base/child_reaper.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/process_tree.h"

namespace pelk {

namespace {

// The program's pid once it is started; read by the signal handler.
volatile sig_atomic_t g_program = 0;

// Set once the engine has ended; the main loop then ends the tree.
volatile sig_atomic_t g_engine_gone = 0;

void pass_on(int sig) {
  // The code it interrupts may be about to read errno.
  int saved = errno;
  if (g_program > 0) ::kill(static_cast<pid_t>(g_program), sig);
  errno = saved;
}

// The engine ended. Killing the program wakes the wait below, which may have
// begun just before this ran.
void engine_gone(int) {
  int saved = errno;
  g_engine_gone = 1;
  if (g_program > 0) ::kill(static_cast<pid_t>(g_program), SIGKILL);
  errno = saved;
}

// Kills every process below this one (all it orphaned are its children, as
// a subreaper) and ends.
[[noreturn]] void end_tree() {
  kill_tree(::getpid(), false);
  _exit(128 + SIGKILL);
}

// This process keeps no copy of a pipe on its standard input: with the
// program gone, the engine's next write to it fails rather than waiting in
// a pipe nobody reads.
void let_go_of_input_pipe() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) ::close(STDIN_FILENO);
}

// Signals the parent passes on to the program instead of ending by them.
constexpr int kPassed[] = {SIGHUP, SIGTERM};
// Signals the terminal sends its foreground group, the program among it:
// they are the program's to handle, and the parent stays for its reaping.
constexpr int kIgnored[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};

void write_error(const char* program, int err) {
  const char* parts[] = {"Couldn't start ", program, ": ", std::strerror(err), "\n"};
  for (const char* p : parts) {
    ssize_t w = ::write(STDERR_FILENO, p, std::strlen(p));
    (void)w;
  }
}

// Ends this process as the program ended.
[[noreturn]] void end_like(int status) {
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    // The program's core, if any, is its own; this process leaves none.
    struct rlimit none {};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    _exit(128 + sig);
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

std::vector<std::string> reaped_command(const std::string& program, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {program, kReaperWord});
  return argv;
}

void run_child_reaper(char** argv) {
  if (!argv || !argv[0]) {
    write_error("the program", EINVAL);
    _exit(127);
  }
  // Usually set by the engine already; it survives exec but not fork.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    write_error(argv[0], errno);
    _exit(127);
  }
  sigset_t passed, old;
  sigemptyset(&passed);
  for (int s : kPassed) sigaddset(&passed, s);
  sigaddset(&passed, kReaperDeathSignal);
  // Held back until the program's pid is known, so none is lost before it.
  ::sigprocmask(SIG_BLOCK, &passed, &old);
  struct sigaction sa {};
  sa.sa_handler = pass_on;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: the wait below returns on each signal, so a handler that a
  // sanitizer's runtime holds back until a call returns still runs.
  for (int s : kPassed) ::sigaction(s, &sa, nullptr);
  sa.sa_handler = engine_gone;
  ::sigaction(kReaperDeathSignal, &sa, nullptr);
  for (int s : kIgnored) ::signal(s, SIG_IGN);

  pid_t pid = ::fork();
  if (pid < 0) {
    write_error(argv[0], errno);
    _exit(127);
  }
  if (pid == 0) {
    for (int s : kPassed) ::signal(s, SIG_DFL);
    for (int s : kIgnored) ::signal(s, SIG_DFL);
    ::signal(kReaperDeathSignal, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::execv(argv[0], argv);
    write_error(argv[0], errno);
    _exit(127);
  }
  g_program = pid;
  let_go_of_input_pipe();
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(-1, &status, 0);
    if (g_engine_gone) end_tree();
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) _exit(1);  // no child at all: can't happen while the program is unreaped
    // What is left running goes to the engine, which ends it.
    if (r == pid) end_like(status);
  }
}

}  // namespace pelk
