#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/abstract_sockets.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/process_tree.h"
#include "base/text.h"

extern char** environ;

namespace pelk {
namespace {

// The kernel's I/O priority words (linux/ioprio.h): one process, and class
// best-effort (2) at its lowest level (7), and the idle class.
constexpr int kIoprioWhoProcess = 1;
constexpr long kIoprioClassIdle = 3;
constexpr int kIoprioBestEffortLowest = (2 << 13) | 7;

void close_pair(int p[2]) {
  if (p[0] >= 0) ::close(p[0]);
  if (p[1] >= 0) ::close(p[1]);
  p[0] = p[1] = -1;
}

bool make_pipe(int p[2]) { return ::pipe2(p, O_CLOEXEC) == 0; }

// Held by the starter thread across each start and its note in the children
// set, and by whoever must tell the children spawn_process started from the
// ones this process was handed as orphans. Before the children lock.
// Held to change the children set, and across a child's reap and its erase.
Mutex g_children_mutex;
Mutex g_starts_mutex ACQUIRED_BEFORE(g_children_mutex);

// The children started here and not reaped yet. Never destroyed, so usable at exit.
std::unordered_set<pid_t>& children() REQUIRES(g_children_mutex) {
  static auto* c = new std::unordered_set<pid_t>();
  return *c;
}

// Runs in the child between its start and exec: only async-signal-safe
// calls, and no write to memory the parent reads (the two share it).
[[noreturn]] void child_exec(const SpawnOptions& o, char* const* argv, char* const* envp, int in, int out,
                             int err, int report, const int* open, size_t n_open, pid_t parent) {
  if (o.die_with_parent) {
    // A parent that ended before the signal was set is not waited for.
    if (prctl(PR_SET_PDEATHSIG, o.death_signal) != 0 || getppid() != parent) _exit(127);
  }
  if (o.subreaper && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    int e = errno;
    ssize_t w = write(report, &e, sizeof e);
    (void)w;
    _exit(127);
  }
  // The child shares the parent's memory until it execs and came to life
  // with every signal blocked: no handler of the parent's may run here, so
  // each caught signal goes back to its default before any is let through.
  for (int s = 1; s < NSIG; ++s) {
    struct sigaction sa;
    if (sigaction(s, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN)
      signal(s, SIG_DFL);
  }
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (o.controlling_terminal) {
    if (setsid() < 0) {
      int e = errno;
      ssize_t w = write(report, &e, sizeof e);
      (void)w;
      _exit(127);
    }
  } else if (o.new_process_group) {
    setpgid(0, 0);
  }
  int fds[3] = {in, out, err};
  // Move the sources above 2 first so dup2 cannot clobber one with another.
  for (int i = 0; i < 3; ++i) {
    if (fds[i] >= 0 && fds[i] <= 2) {
      int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      if (moved < 0) goto fail;
      fds[i] = moved;
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (fds[i] < 0) continue;
    if (dup2(fds[i], i) < 0) goto fail;
  }
  if (o.controlling_terminal && ioctl(0, TIOCSCTTY, 0) != 0) goto fail;
  if (o.cwd && chdir(o.cwd->c_str()) != 0) goto fail;
  if (o.background) {
    // Lowering one's own priority needs no privilege; both are kept across
    // exec and handed down to what the child starts.
    errno = 0;
    int nice_now = getpriority(PRIO_PROCESS, 0);
    if (errno == 0) setpriority(PRIO_PROCESS, 0, std::min(19, nice_now + kBackgroundNice));
    // An engine already in the idle class keeps its children there.
    long io_now = syscall(SYS_ioprio_get, kIoprioWhoProcess, 0);
    if (io_now >= 0 && (io_now >> 13) != kIoprioClassIdle)
      syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioBestEffortLowest);
  }
  if (o.scope_abstract_sockets) {
    if (int e = scope_abstract_sockets(); e != 0) {
      errno = e;
      goto fail;
    }
  }
  for (int fd : o.keep_fds) {
    int fl = fcntl(fd, F_GETFD);
    if (fl < 0 || fcntl(fd, F_SETFD, fl & ~FD_CLOEXEC) < 0) goto fail;
  }
  {
    // Keep only the report pipe (close-on-exec) and the handed descriptors
    // above 2: `open` lists them, sorted.
    unsigned from = 3;
    for (size_t i = 0; i < n_open; ++i) {
      unsigned fd = static_cast<unsigned>(open[i]);
      if (fd > from) syscall(SYS_close_range, from, fd - 1, 0);
      from = std::max(from, fd + 1);
    }
    syscall(SYS_close_range, from, ~0U, 0);
  }
  if (envp)
    execvpe(argv[0], argv, envp);
  else
    execvp(argv[0], argv);
fail : {
  int e = errno;
  ssize_t w = write(report, &e, sizeof e);
  (void)w;
  _exit(127);
}
}

// What the child needs, in one place the parent keeps alive until it execs.
struct ChildPlan {
  const SpawnOptions* o;
  char* const* argv;
  char* const* envp;
  int in, out, err, report;
  const int* open;
  size_t n_open;
  pid_t parent;
};

int child_main(void* arg) {
  const ChildPlan& p = *static_cast<const ChildPlan*>(arg);
  child_exec(*p.o, p.argv, p.envp, p.in, p.out, p.err, p.report, p.open, p.n_open, p.parent);
}

#if defined(__SANITIZE_THREAD__)
#define PELK_START_BY_FORK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PELK_START_BY_FORK 1
#endif
#endif

#if defined(PELK_START_BY_FORK)
// ThreadSanitizer can't follow a child that shares the parent's memory (it
// takes it for a thread started after a fork), so its builds fork: slower
// under load, the same child otherwise.
pid_t start_child(ChildPlan& plan) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) child_main(&plan);
  int e = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return pid;
}
#else
// Starts the child on a stack of its own that shares this process's memory,
// and returns once it has exec'd or failed (the calling thread waits; the
// others run on). Unlike fork, nothing of the parent is copied or made
// copy-on-write, which under load stalled every thread of the engine that
// touched memory while a child was being made. -1 with errno on failure.
pid_t start_child(ChildPlan& plan) {
  constexpr size_t kStack = 256 * 1024;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mem = mmap(nullptr, kStack + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return -1;
  mprotect(mem, page, PROT_NONE);  // a guard below the stack, which grows down
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::clone(child_main, static_cast<char*>(mem) + page + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  int e = errno;  // the child ran on this thread's errno too
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  munmap(mem, kStack + page);
  errno = e;
  return pid;
}
#endif

// One start handed to the starter thread; the caller waits until it is done.
struct StartRequest {
  ChildPlan* plan;
  pid_t pid = -1;
  int error = 0;
  bool done = false;
};

// Every child is started from one thread that lives as long as the process
// and never ends. The kernel ties a child's parent-death signal (its own
// PR_SET_PDEATHSIG, bwrap's --die-with-parent) to the thread that started it,
// not to the process: a child started from a pool thread that later ended for
// being idle was killed with it, mid-turn. From here, it dies with the engine only.
class Starter {
 public:
  static Starter& get() {
    // Never destroyed: its thread never ends. A process forked from this one
    // (without exec) has none of its threads, so it gets a starter of its own.
    static std::atomic<Starter*> current{nullptr};
    static std::atomic<pid_t> owner{0};
    static std::mutex making;
    const pid_t me = ::getpid();
    // The owner is read first: it is written after the starter it owns.
    if (owner.load() == me) return *current.load();
    std::lock_guard<std::mutex> g(making);
    if (owner.load() == me) return *current.load();
    auto* fresh = new Starter();
    current.store(fresh);
    owner.store(me);
    return *fresh;
  }

  /// Starts the child on the starter thread and notes it as this process's
  /// own before any other start; -1 with errno when it can't be started.
  pid_t start(ChildPlan& plan) EXCLUDES(m_) {
    if (!running()) return -1;
    StartRequest req{&plan};
    {
      MutexLock g(m_);
      queue_.push_back(&req);
    }
    work_.notify_one();
    MutexLock g(m_);
    while (!req.done) done_.wait(m_);
    errno = req.error;
    return req.pid;
  }

 private:
  Starter() = default;

  // Starts the thread on first use; false with errno when it can't be.
  bool running() EXCLUDES(m_) {
    MutexLock g(m_);
    if (started_) return true;
    try {
      std::thread([this] { serve(); }).detach();
    } catch (const std::system_error& e) {
      errno = e.code().value();
      return false;
    }
    started_ = true;
    return true;
  }

  [[noreturn]] void serve() EXCLUDES(m_) {
    for (;;) {
      StartRequest* req;
      {
        MutexLock g(m_);
        while (queue_.empty()) work_.wait(m_);
        req = queue_.front();
        queue_.pop_front();
      }
      pid_t pid;
      int error;
      {
        MutexLock starting(g_starts_mutex);
        pid = start_child(*req->plan);
        error = errno;
        if (pid > 0) {
          MutexLock g(g_children_mutex);
          children().insert(pid);
        }
      }
      {
        MutexLock g(m_);
        req->pid = pid;
        req->error = error;
        req->done = true;
      }
      done_.notify_all();
    }
  }

  Mutex m_;  // a leaf: held only to hand a start over and back
  std::condition_variable_any work_;
  std::condition_variable_any done_;
  std::deque<StartRequest*> queue_ GUARDED_BY(m_);
  bool started_ GUARDED_BY(m_) = false;
};

// How a child ended, from what waitid gave.
ExitStatus status_of(const siginfo_t& si) {
  ExitStatus es;
  if (si.si_code == CLD_EXITED) es.code = si.si_status;
  else if (si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED) es.signal = si.si_status;
  return es;
}

// Reads the parent of `pid` from /proc; 0 when it is gone.
pid_t parent_of(pid_t pid) {
  ProcessEntry e;
  return read_process(pid, e) ? e.parent : 0;
}
}  // namespace

void set_cloexec(int fd) {
  int fl = fcntl(fd, F_GETFD);
  if (fl >= 0) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
}

Result<std::filesystem::path> own_program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(ec.message());
  return p;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t w = ::write(fd, text.data(), text.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    text.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

Result<Child> spawn_process(const SpawnOptions& o) {
  if (o.argv.empty() || o.argv[0].empty()) return Error("No program to start.");
  std::vector<char*> argv;
  for (auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (o.env) {
    for (auto& e : *o.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1}, rep[2] = {-1, -1};
  int devnull = -1;
  auto cleanup = [&] {
    close_pair(pin);
    close_pair(pout);
    close_pair(perr);
    close_pair(rep);
    if (devnull >= 0) ::close(devnull);
  };
  auto sys_error = [&](const char* what) {
    Error e(std::string(what) + ": " + std::strerror(errno));
    cleanup();
    return e;
  };
  if ((o.pipe_stdin && !make_pipe(pin)) || (o.pipe_stdout && !make_pipe(pout)) ||
      (o.pipe_stderr && !make_pipe(perr)) || !make_pipe(rep))
    return sys_error("pipe");
  if ((!o.pipe_stdin && o.stdin_fd < 0) || (!o.pipe_stdout && o.stdout_fd < 0) ||
      (!o.pipe_stderr && o.stderr_fd < 0)) {
    devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return sys_error("/dev/null");
  }
  int cin = o.pipe_stdin ? pin[0] : (o.stdin_fd >= 0 ? o.stdin_fd : devnull);
  int cout = o.pipe_stdout ? pout[1] : (o.stdout_fd >= 0 ? o.stdout_fd : devnull);
  int cerr = o.pipe_stderr ? perr[1] : (o.stderr_fd >= 0 ? o.stderr_fd : devnull);

  for (int fd : o.keep_fds) {
    if (fd <= 2) {
      cleanup();
      return Error("A descriptor handed to a child must be above 2.");
    }
  }
  // The descriptors the child keeps above 2, sorted, made before the fork.
  std::vector<int> open(o.keep_fds);
  open.push_back(rep[1]);
  std::sort(open.begin(), open.end());

  const pid_t parent = ::getpid();
  ChildPlan plan{&o, argv.data(), o.env ? envp.data() : nullptr, cin, cout, cerr, rep[1], open.data(), open.size(),
                 parent};
  pid_t pid = Starter::get().start(plan);
  if (pid < 0) return sys_error("start");

  // Also set here, so no race with kill (a session leader has its group already).
  if (o.new_process_group && !o.controlling_terminal) setpgid(pid, pid);
  ::close(rep[1]);
  rep[1] = -1;
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(rep[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    wait_process(pid);
    cleanup();
    return Error(std::strerror(child_errno));
  }
  ::close(rep[0]);
  rep[0] = -1;
  Child c;
  c.pid = pid;
  if (o.pipe_stdin) {
    ::close(pin[0]);
    c.in_fd = pin[1];
    pin[0] = pin[1] = -1;
  }
  if (o.pipe_stdout) {
    ::close(pout[1]);
    c.out_fd = pout[0];
    pout[0] = pout[1] = -1;
  }
  if (o.pipe_stderr) {
    ::close(perr[1]);
    c.err_fd = perr[0];
    perr[0] = perr[1] = -1;
  }
  cleanup();
  return c;
}

std::string ExitStatus::describe() const {
  if (signal != 0) return "signal: " + std::to_string(signal);
  return "exit code: " + std::to_string(code);
}

ExitStatus wait_process(pid_t pid) {
  // Waited for without reaping, so the pid stays this child's until it leaves
  // the set: an orphan sweep that looks meanwhile still finds it noted.
  siginfo_t si{};
  int r;
  do {
    si = {};
    r = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  MutexLock g(g_children_mutex);
  children().erase(pid);
  if (r < 0) return ExitStatus{};
  siginfo_t reaped{};
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &reaped, WEXITED | WNOHANG);
  } while (r < 0 && errno == EINTR);
  return status_of(si);
}

std::vector<pid_t> orphans_among(const std::vector<pid_t>& pids) {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  MutexLock starting(g_starts_mutex);
  MutexLock g(g_children_mutex);
  for (pid_t pid : pids)
    if (!children().count(pid) && parent_of(pid) == self) out.push_back(pid);
  return out;
}

bool own_child(pid_t pid) {
  MutexLock g(g_children_mutex);
  return children().count(pid) > 0;
}

void kill_process_group(pid_t pid, int sig) {
  if (pid <= 0) return;
  ::kill(-pid, sig);
  ::kill(pid, sig);
}

Result<RunOutput> run_process(SpawnOptions o, std::string_view input, int timeout_ms, int cut_fd,
                              const std::function<void(pid_t)>& started) {
  o.pipe_stdin = !input.empty();
  o.pipe_stdout = true;
  o.pipe_stderr = true;
  auto child = spawn_process(o);
  if (!child) return child.error();
  Child c = *child;
  if (started) started(c.pid);
  RunOutput r;
  if (c.in_fd >= 0) fcntl(c.in_fd, F_SETFL, fcntl(c.in_fd, F_GETFL) | O_NONBLOCK);
  size_t written = 0;
  int64_t deadline = timeout_ms >= 0 ? steady_ms() + timeout_ms : -1;
  // Once cut, the time a terminated child has to tidy up (git removes its
  // lock files on SIGTERM) before it is killed outright.
  constexpr int64_t kCutGraceMs = 500;
  bool cut = false;
  char buf[65536];
  while (c.out_fd >= 0 || c.err_fd >= 0) {
    pollfd fds[4];
    int n = 0;
    if (c.out_fd >= 0) fds[n++] = {c.out_fd, POLLIN, 0};
    if (c.err_fd >= 0) fds[n++] = {c.err_fd, POLLIN, 0};
    if (c.in_fd >= 0) fds[n++] = {c.in_fd, POLLOUT, 0};
    if (cut_fd >= 0 && !cut) fds[n++] = {cut_fd, POLLIN, 0};
    int wait = -1;
    if (deadline >= 0) {
      int64_t left = deadline - steady_ms();
      if (left <= 0) {
        r.timed_out = !cut;
        kill_process_group(c.pid, SIGKILL);
        break;
      }
      wait = static_cast<int>(left);
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), wait);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (fd == cut_fd) {
        cut = true;
        kill_process_group(c.pid, SIGTERM);
        int64_t grace = steady_ms() + kCutGraceMs;
        if (deadline < 0 || grace < deadline) deadline = grace;
        continue;
      }
      if (fd == c.in_fd) {
        ssize_t w = ::write(fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
          ::close(c.in_fd);
          c.in_fd = -1;
        }
        continue;
      }
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        (fd == c.out_fd ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fd);
        if (fd == c.out_fd) c.out_fd = -1;
        else c.err_fd = -1;
      }
    }
  }
  for (int fd : {c.in_fd, c.out_fd, c.err_fd})
    if (fd >= 0) ::close(fd);
  r.status = wait_process(c.pid);
  return r;
}

std::map<std::string, std::string> environment_map() {
  std::map<std::string, std::string> m;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    m[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  return m;
}

std::vector<std::string> environment_list(const std::map<std::string, std::string>& env) {
  std::vector<std::string> v;
  v.reserve(env.size());
  for (auto& [k, val] : env) v.push_back(k + "=" + val);
  return v;
}

}  // namespace pelk
