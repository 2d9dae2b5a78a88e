// Child processes started from an argument vector, never through a shell.
//
// Every child gets only descriptors 0-2 and those it is handed by number (all
// others are closed before exec),
// SIGPIPE and the signal mask back at their defaults, and by default a process
// group of its own so that it and its children can be stopped together.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pelk {

/// How to start one child.
struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0]: a path, or a name looked up on PATH
  std::optional<std::string> cwd;
  // The complete environment ("NAME=value"); none inherits the engine's own.
  std::optional<std::vector<std::string>> env;
  bool pipe_stdin = false;   // else stdin_fd, else /dev/null
  bool pipe_stdout = false;  // else stdout_fd, else /dev/null
  bool pipe_stderr = false;  // else stderr_fd, else /dev/null
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool new_process_group = true;
  // The child leads a session of its own whose controlling terminal is its
  // standard input (a pseudo-terminal's child side); implies its own group.
  bool controlling_terminal = false;
  // The child is sent `death_signal` when the engine ends, however it ends
  // (every child is started from one thread that lasts as long as the engine).
  bool die_with_parent = false;
  int death_signal = SIGKILL;
  // The child is the reaper of its orphaned descendants (this survives its
  // exec), so that whatever it starts stays in its tree while it runs,
  // whatever session or group that moved to.
  bool subreaper = false;
  // Descriptors above 2 the child keeps open at their own numbers (bwrap's
  // --ro-bind-fd); they stay close-on-exec in the engine.
  std::vector<int> keep_fds;
  // The child and all it starts can't reach abstract Unix sockets made
  // outside it (base/abstract_sockets.h); a kernel that can't do it fails the start.
  bool scope_abstract_sockets = false;
  // The child (and all it starts) runs behind the engine's other children
  // for the CPU and the disk: nice raised by kBackgroundNice over the
  // engine's own, I/O priority the lowest of best-effort. A kernel that
  // refuses either starts it as it is.
  bool background = false;
};

/// How far a background child's nice value stands above the engine's.
inline constexpr int kBackgroundNice = 10;

/// A started child: its pid and the parent's ends of its pipes (-1 when not piped).
/// The pipe ends are close-on-exec and owned by the caller.
struct Child {
  pid_t pid = -1;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
};

/// Starts a child. A program that cannot be executed is an error here, at once
/// ("No such file or directory" and the like), not a later exit code.
Result<Child> spawn_process(const SpawnOptions& opts);

/// How a child ended.
struct ExitStatus {
  int code = -1;    // exit code, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it, else 0
  /// "exit code: N", or "signal: N".
  std::string describe() const;
};

/// Waits for the child to end (retrying on EINTR) and reaps it, taking it off
/// the children this process started in the same hold of their lock.
ExitStatus wait_process(pid_t pid);

/// Of `pids`, those that are children of this process which spawn_process
/// did not start (orphans handed to it), told apart while no child is being
/// started or reaped, each parent read afresh. Such a pid stays this process's
/// until whoever reaps orphans reaps it. Blocking: reads /proc.
std::vector<pid_t> orphans_among(const std::vector<pid_t>& pids);

/// True when `pid` is a child that spawn_process started and wait_process has
/// not reaped yet (its owner waits for it).
bool own_child(pid_t pid);

/// Sends `sig` to the child's whole process group (and the child itself).
void kill_process_group(pid_t pid, int sig);

/// What run_process collected.
struct RunOutput {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
};

/// Runs a child to its end, feeding `input` to its standard input and reading
/// its standard output and error together (poll), so neither pipe can fill up
/// and deadlock. With timeout_ms >= 0 the process group is killed at the limit.
/// When `cut_fd` (>= 0) becomes readable the child (with its group when it
/// leads one) gets SIGTERM, and SIGKILL half a second later if it still runs:
/// the caller's thread signals it before reaping it, so no signal can reach a
/// reused pid. `started`, when given, is called with the child's pid once it
/// runs, before anything is read from it.
Result<RunOutput> run_process(SpawnOptions opts, std::string_view input = {}, int timeout_ms = -1, int cut_fd = -1,
                              const std::function<void(pid_t)>& started = {});

/// The engine's environment as a map (later pairs for a name win).
std::map<std::string, std::string> environment_map();

/// "NAME=value" entries from a map, in name order.
std::vector<std::string> environment_list(const std::map<std::string, std::string>& env);

/// Marks a descriptor close-on-exec.
void set_cloexec(int fd);

/// This program's own file (read from /proc/self/exe).
Result<std::filesystem::path> own_program_path();

/// Writes all of `text` to `fd`, going on after signals; false when a write fails.
bool write_all(int fd, std::string_view text);

/// The environment variable's value when it is set and valid UTF-8; none otherwise.
std::optional<std::string> utf8_env(const char* name);

}  // namespace pelk
