#include "sessions/terminal_pump.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "hub/dispatcher.h"
#include "hub/hub.h"
#include "hub/member_state.h"
#include "hub/member_stopped.h"
#include "hub/session_table.h"
#include "hub/step_hook.h"
#include "sessions/failed_start.h"
#include "sessions/screen_line.h"

namespace pelk {

namespace {

constexpr size_t kReadSize = 8192;
constexpr int kPollMs = 100;
constexpr int64_t kWatchMs = 2000;
constexpr int64_t kHangupGraceMs = 1000;
constexpr int64_t kDefaultQuietSeconds = 120;
// Input waits until the program is ready to read it: its first output has
// been followed by this much quiet, or the start is this long ago.
constexpr int64_t kReadyQuietMs = 500;
constexpr int64_t kReadyLimitMs = 8000;
// The output kept for the words of a program that ended at once.
constexpr size_t kTailBytes = 4096;

const char kQuietReason[] =
    "Their terminal has been quiet for a while. Open the shell: they may be done, waiting at a prompt, or "
    "still building.";

// How the child ended, without reaping it; false when it cannot be waited
// for (it was reaped elsewhere).
bool peek_child(pid_t pid, siginfo_t& si) {
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

// Whether the child has ended (or was reaped elsewhere), without reaping it.
bool child_ended(pid_t pid) {
  siginfo_t si{};
  return !peek_child(pid, si) || si.si_pid == pid;
}

// Whether the child has ended by itself and waits to be reaped by us (not
// reaped or killed elsewhere, as at the engine's shutdown).
bool ended_by_itself(pid_t pid) {
  siginfo_t si{};
  return peek_child(pid, si) && si.si_pid == pid && !(si.si_code == CLD_KILLED && si.si_status == SIGKILL);
}

// Hangs up on a program still running, gives it a moment, then kills its
// process group and reaps it.
ExitStatus end_program(AgentProcess& child) {
  if (!child_ended(child.pid())) {
    kill_process_group(child.pid(), SIGHUP);
    for (int64_t waited = 0; waited < kHangupGraceMs && !child_ended(child.pid()); waited += 20)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return child.kill_and_reap();
}

// Keeps one chunk of output and sends it. False when a newer terminal has
// replaced this one, whose viewers must not see this output.
bool deliver(Hub& hub, const std::string& member_id, uint64_t generation, std::string_view chunk) {
  bool ours = hub.sessions.with(member_id, [&](Session* s) {
    if (!s || !s->terminal) return true;
    Terminal& t = *s->terminal;
    if (t.generation != generation) return false;
    t.last_activity = static_cast<int64_t>(unix_now());
    t.keep_output(chunk);
    return true;
  });
  if (!ours) return false;
  hub.emit(Event::pty, Json{{"data", base64_encode(chunk)}, {"id", member_id}});
  return true;
}

enum class Read { kData, kNothing, kEnded };

// Reads what the master side holds, keeping the latest of it in `tail`;
// kEnded when the output has ended or a newer terminal has replaced this one.
Read read_output(const std::weak_ptr<Hub>& weak, const std::string& member_id, uint64_t generation, int fd,
                 std::string& tail) {
  char buf[kReadSize];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0) return errno == EAGAIN || errno == EINTR ? Read::kNothing : Read::kEnded;  // EIO: child side closed
  if (n == 0) return Read::kEnded;
  auto hub = weak.lock();
  if (!hub) return Read::kEnded;
  std::string_view chunk(buf, static_cast<size_t>(n));
  tail.append(chunk);
  if (tail.size() > kTailBytes) tail.erase(0, tail.size() - kTailBytes);
  bool ours = deliver(*hub, member_id, generation, chunk);
  return ours ? Read::kData : Read::kEnded;
}

// Lets the member back into dispatch while this terminal is its own, and
// runs the dispatcher when it was left out: a job it failed to start may be
// waiting. REQUIRES: no hub lock held.
void let_in(const std::weak_ptr<Hub>& weak, const std::string& member_id, uint64_t generation) {
  auto hub = weak.lock();
  if (!hub) return;
  bool was_out = hub->sessions.with(member_id, [generation](Session* s) {
    if (!s || !s->terminal || s->terminal->generation != generation) return false;
    return std::exchange(s->start_failed, false);
  });
  if (was_out) request_dispatch(*hub);
}

}  // namespace

int64_t quiet_limit_seconds() {
  static const int64_t limit = [] {
    const char* v = std::getenv("PELK_TEST_QUIET_MS");
    if (!v || !*v) return kDefaultQuietSeconds;
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    if (*end || ms <= 0) return kDefaultQuietSeconds;
    return static_cast<int64_t>((ms + 999) / 1000);
  }();
  return limit;
}

void pty_pump(std::weak_ptr<Hub> weak, std::string member_id, std::string program, uint64_t generation,
              std::shared_ptr<PtyMaster> master, std::shared_ptr<TerminalLink> link,
              std::shared_ptr<AgentProcess> child) {
  const int fd = master->fd();
  const int64_t started = steady_ms();
  int64_t last_output = -1;  // steady ms of the latest output; -1 before the first
  bool ready = false;        // the program has taken over its terminal
  std::string tail;          // the latest output
  std::string input;         // taken from the link, not yet written
  uint64_t written = 0;      // bytes of input written to the program
  bool backoff = false;      // the last write found the input side full
  bool started_up = false;   // the program outlived the failed-start window
  for (;;) {
    if (link->closing()) break;
    if (!started_up && steady_ms() - started >= kFailedStartMs) {
      // The program has started: its member may be given work again.
      started_up = true;
      let_in(weak, member_id, generation);
    }
    if (!ready) {
      // Text typed before the program reads its terminal is echoed and then
      // dropped by it: hold it until the program has drawn and gone quiet.
      int64_t now = steady_ms();
      ready = (last_output >= 0 && now - last_output >= kReadyQuietMs) || now - started >= kReadyLimitMs;
    }
    if (input.empty() && ready) input = link->take_input();
    short events = POLLIN;
    if (!input.empty() && !backoff) events |= POLLOUT;
    pollfd fds[2] = {{fd, events, 0}, {link->wake_fd(), POLLIN, 0}};
    int r = ::poll(fds, 2, backoff ? 20 : kPollMs);
    backoff = false;
    if (r < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) link->drain_wake();
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      Read got = read_output(weak, member_id, generation, fd, tail);
      if (got == Read::kEnded) break;
      if (got == Read::kData) last_output = steady_ms();
    }
    if ((fds[0].revents & POLLOUT) && !input.empty()) {
      ssize_t w = ::write(fd, input.data(), input.size());
      if (w > 0) {
        input.erase(0, static_cast<size_t>(w));
        written += static_cast<uint64_t>(w);
      } else if (w < 0 && errno == EAGAIN) {
        backoff = true;
      } else if (w < 0 && errno != EINTR) {
        link->fail(errno);
        input.clear();
      }
    }
    if (weak.expired()) break;
    if (child_ended(child->pid())) {
      // Take what the program wrote before it ended; a grandchild that
      // holds the terminal does not keep it open.
      for (int i = 0; i < 64 && read_output(weak, member_id, generation, fd, tail) == Read::kData; ++i) {
      }
      break;
    }
  }
  // A program whose output ended is given a moment to end by itself before
  // the engine hangs up on it.
  const bool engine_ended = link->closing() || weak.expired();
  for (int i = 0; i < 10 && !engine_ended && !child_ended(child->pid()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const bool by_itself = !engine_ended && ended_by_itself(child->pid());
  const int64_t ran_ms = steady_ms() - started;
  link->close();
  const ExitStatus status = end_program(*child);

  auto hub = weak.lock();
  if (!hub) return;
  // A program that ended by itself at once, or before its job's text was
  // typed, did not start: its jobs go back and its member is left out.
  const uint64_t job_end = link->job_end();
  HeldTodos held;
  bool failed = false;
  if (by_itself) {
    held = held_todos(*hub, member_id);
    failed = is_failed_start(status, ran_ms) || (!held.ids.empty() && hands_back_jobs(ran_ms, written < job_end));
  }
  // The Terminal leaves the Session under the lock and is let go after it.
  std::optional<Terminal> ended;
  bool newer = hub->sessions.with(member_id, [&](Session* s) {
    if (!s) return false;
    if (s->terminal && s->terminal->generation != generation) return true;
    ended = std::move(s->terminal);
    s->terminal.reset();
    s->put_at_rest();
    // Marked in the same hold, so no dispatcher sees the member free first.
    if (failed) s->start_failed = true;
    return false;
  });
  ended.reset();
  master.reset();
  if (newer) return;
  hub->emit(Event::pty_end, Json{{"id", member_id}});
  emit_crew(*hub, member_id);
  if (failed)
    terminal_failed_start(*hub, member_id, held, failed_start_reason(program, status, last_screen_line(tail)));
}

void pty_watch(std::weak_ptr<Hub> weak, std::string member_id, uint64_t generation,
               std::shared_ptr<TerminalLink> link) {
  for (;;) {
    if (link->wait_closed(kWatchMs)) return;
    auto hub = weak.lock();
    if (!hub) return;
    bool ours = hub->sessions.with(member_id, [generation](const Session* s) {
      return s && s->terminal && s->terminal->generation == generation;
    });
    if (!ours) return;
    if (terminal_gone_quiet(*hub, member_id, quiet_limit_seconds())) request_dispatch(*hub);
  }
}

bool terminal_gone_quiet(Hub& hub, const std::string& member_id, int64_t limit_seconds) {
  // Checked and marked in one hold: a terminal that turns working again
  // afterwards keeps its new state.
  bool quiet = hub.sessions.with(member_id, [limit_seconds](Session* s) {
    bool silent = s && s->status == MemberStatus::working && s->terminal &&
                  static_cast<int64_t>(unix_now()) - s->terminal->last_activity >= limit_seconds;
    if (!silent) return false;
    apply_member_state(*s, MemberStatus::waiting, StationLabel{"cabin", "gone quiet"});
    s->wait = WaitReason::gone_quiet;
    return true;
  });
  if (!quiet) return false;
  run_step_hook(StepPoint::gone_quiet, member_id);
  member_stopped(hub, member_id, kQuietReason);
  emit_crew(hub, member_id);
  return true;
}

std::string base64_encode(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace pelk
