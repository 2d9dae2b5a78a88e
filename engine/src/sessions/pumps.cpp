#include "sessions/pumps.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <deque>

#include "base/json.h"
#include "base/text.h"
#include "db/queries.h"
#include "hub/hub.h"
#include "hub/member_state.h"
#include "hub/session_table.h"
#include "sessions/chat.h"
#include "sessions/line_reader.h"
#include "sessions/stream_json.h"

namespace pelk {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

namespace {

constexpr size_t kStderrKeep = 2000;
// After the process has ended, how long its pipes may take to reach their end
// (a grandchild outside its process group can hold them open for ever).
constexpr auto kDrainGrace = std::chrono::milliseconds(500);

// What the input writer and the output and error readers tell the exit
// watch. Touched only on the process's strand.
struct Drain {
  std::vector<std::string> unwritten;  // lines whose write failed
  // Lines written to the process that no result has answered yet, oldest
  // first: a result answers the oldest.
  std::deque<std::string> unanswered;
  std::string stderr_text;
  bool out_done = false;
  bool err_done = false;
  asio::steady_timer* waiting = nullptr;  // the exit watch's grace timer

  void finished() {
    if (out_done && err_done && waiting) waiting->cancel();
  }
};

stream_descriptor take_fd(const asio::any_io_executor& ex, int fd) { return stream_descriptor(ex, fd); }

asio::awaitable<void> stdin_pump(std::shared_ptr<LineQueue> q, stream_descriptor in, std::shared_ptr<Drain> drain) {
  auto ex = co_await asio::this_coro::executor;
  // Waits until the queue's waker moves the expiry; touched only on the strand.
  auto wait = std::make_shared<asio::steady_timer>(ex);
  std::weak_ptr<asio::steady_timer> weak = wait;
  // However the task ends, the queue keeps no waker of it.
  struct Unhook {
    LineQueue& q;
    ~Unhook() { q.clear_waker(); }
  } unhook{*q};
  for (;;) {
    bool closed = false;
    auto line = q->try_pop(closed);
    boost::system::error_code ec;
    if (!line) {
      if (closed) break;
      wait->expires_at(asio::steady_timer::time_point::max());
      q->on_ready([weak, ex] {
        asio::post(ex, [weak] {
          if (auto t = weak.lock()) t->expires_at(asio::steady_timer::time_point::min());
        });
      });
      co_await wait->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    line->push_back('\n');
    co_await asio::async_write(in, asio::buffer(*line), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      line->pop_back();
      drain->unwritten.push_back(std::move(*line));
      break;
    }
    line->pop_back();
    drain->unanswered.push_back(std::move(*line));
  }
  q->close();
  boost::system::error_code ignored;
  in.close(ignored);
}

// True for {"type":"system","subtype":"init",...}.
bool is_init_line(const Json& v) {
  return v.is_object() && json_string(v, "type") == "system" && json_string(v, "subtype") == "init";
}

// True while the process is the member's own: not cut by a stop, a lane
// change or a newer process. A member without a Session (fired) keeps its
// lines read as they come.
bool still_current(Hub& hub, const std::string& member_id, uint64_t generation, const AgentProcess& proc) {
  if (proc.stopped()) return false;
  return hub.sessions.with(member_id, [generation](const Session* s) { return !s || s->generation == generation; });
}

asio::awaitable<void> stdout_pump(std::shared_ptr<Hub> hub, std::string member_id, std::string work,
                                  uint64_t generation, stream_descriptor out, std::shared_ptr<AgentProcess> proc,
                                  std::shared_ptr<Drain> drain) {
  LineReader reader(out);
  double last_total = 0;  // the process's total cost at its last result
  for (;;) {
    auto line = co_await reader.next();
    if (!line) break;
    // Lines that are not UTF-8 or not JSON (warnings, blank lines) are skipped.
    if (!valid_utf8(*line)) continue;
    auto value = parse_json(*line);
    if (!value) continue;
    if (is_init_line(*value)) proc->saw_init = true;
    bool result = json_string(*value, "type") == "result";
    if (result && !drain->unanswered.empty()) drain->unanswered.pop_front();
    // What a cut process still writes (a sandboxed one may answer the cut
    // with an error result) is no word on the job its member has now.
    if (still_current(*hub, member_id, generation, *proc)) {
      read_stream_json(*hub, member_id, work, *value);
      if (result) last_total = json_number(*value, "total_cost_usd");
    } else {
      read_cut_line(*hub, member_id, *value, last_total);
    }
  }
  drain->out_done = true;
  drain->finished();
}

asio::awaitable<void> stderr_pump(stream_descriptor err, std::shared_ptr<Drain> drain) {
  LineReader reader(err);
  for (;;) {
    auto line = co_await reader.next();
    if (!line) break;
    collect_stderr_line(drain->stderr_text, *line);
  }
  drain->err_done = true;
  drain->finished();
}

// Forgets a resumed session that failed before Claude Code took it up, so the
// next start begins a fresh one instead of failing the same way.
void forget_failed_resume(Hub& hub, const std::string& member_id, const AgentProcess& proc) {
  if (!proc.resumed || proc.saw_init) return;
  auto db = hub.lock_db();
  (void)forget_session_id(*db, member_id, *proc.resumed);
}

asio::awaitable<void> exit_watch(ProcessTasks t, stream_descriptor pidfd, std::shared_ptr<Drain> drain) {
  auto ex = co_await asio::this_coro::executor;
  // Dropping this task (the engine shutting down) kills the process.
  struct Reaper {
    std::shared_ptr<AgentProcess> p;
    ~Reaper() { p->kill_and_reap(); }
  } reaper{t.proc};

  boost::system::error_code ec;
  if (pidfd.is_open()) {
    co_await pidfd.async_wait(stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    // No process descriptor: the end of standard error stands for the exit.
    asio::steady_timer tick(ex);
    while (!drain->err_done) {
      tick.expires_after(std::chrono::milliseconds(20));
      co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  ExitStatus status = t.proc->reap_after_exit();
  bool stopped = t.proc->stopped();

  if (!(drain->out_done && drain->err_done)) {
    asio::steady_timer grace(ex);
    grace.expires_after(kDrainGrace);
    drain->waiting = &grace;
    co_await grace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    drain->waiting = nullptr;
  }

  if (!stopped && !(status.code == 0 && status.signal == 0)) forget_failed_resume(*t.hub, t.member_id, *t.proc);
  auto below = went_below_text(t.member_name, status, stopped, drain->stderr_text);
  if (below) post_message(*t.hub, t.member_id, Json{{"kind", "error"}, {"text", *below}});

  // The handles leave the Session under the lock and are let go after it.
  // The member's view goes out when this end changed it; a member stopped by
  // the commander was put at rest, and shown so, by whoever stopped it.
  bool changed = false;
  bool replaced = false;  // by a process started after this one
  {
    std::optional<LineSender> lines;
    std::optional<StopSender> stop;
    t.hub->sessions.with(t.member_id, [&](Session* s) {
      replaced = s && s->generation != t.generation;
      if (!s || s->generation != t.generation) return;
      changed = s->lines.has_value() || s->stop.has_value();
      lines = std::move(s->lines);
      stop = std::move(s->stop);
      s->lines.reset();
      s->stop.reset();
      // A member waiting on a bell of this process has nobody to wait for now.
      if (s->status == MemberStatus::working || s->status == MemberStatus::waiting) {
        s->put_at_rest();
        changed = true;
      }
    });
  }
  if (changed) emit_crew(*t.hub, t.member_id);

  // A line sent as the process ended went nowhere: no more can come now that
  // the Session has let go of the queue. One it took and never answered
  // (it ended mid-turn by itself without a word: exit 0, a quiet failure, a
  // kill) is lost as well. A program that went below has said why in the
  // chat, and a new one would most likely fail the same way; after a cut the
  // member's work is handed out again by whoever cut it.
  std::vector<std::string> untaken;
  bool unanswered = !stopped && !below && !drain->unanswered.empty();
  if (unanswered)
    for (auto& line : drain->unanswered) untaken.push_back(std::move(line));
  for (auto& line : drain->unwritten) untaken.push_back(std::move(line));
  t.lines->close();
  bool closed = false;
  while (auto line = t.lines->try_pop(closed)) untaken.push_back(std::move(*line));
  if (untaken.empty()) co_return;
  if (t.untaken && !(stopped && !replaced)) {
    t.untaken(std::move(untaken));
    co_return;
  }
  post_message(*t.hub, t.member_id, Json{{"kind", "error"}, {"text", untaken_text(t.member_name, unanswered)}});
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) set_cloexec(fd);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

std::string untaken_text(const std::string& name, bool unanswered) {
  if (unanswered) return name + " ended before answering. Send your message again.";
  return name + " ended before taking a message. Send it again.";
}

void collect_stderr_line(std::string& collected, const std::string& line) {
  if (collected.size() >= kStderrKeep) return;
  collected += line;
  collected += '\n';
}

std::optional<std::string> went_below_text(const std::string& name, const ExitStatus& status, bool stopped,
                                           const std::string& stderr_text) {
  if (stopped || (status.code == 0 && status.signal == 0)) return std::nullopt;
  if (trim(stderr_text).empty()) return std::nullopt;
  return name + " went below: " + shorten(stderr_text, 400);
}

void start_process_tasks(asio::any_io_executor ex, ProcessTasks t) {
  auto strand = asio::make_strand(ex);
  auto drain = std::make_shared<Drain>();
  stream_descriptor in = take_fd(strand, t.pipes.in_fd);
  stream_descriptor out = take_fd(strand, t.pipes.out_fd);
  stream_descriptor err = take_fd(strand, t.pipes.err_fd);
  int pfd = open_pidfd(t.proc->pid());
  stream_descriptor pidfd(strand);
  if (pfd >= 0) pidfd.assign(pfd);
  t.pipes = Child{};
  asio::co_spawn(strand, stdin_pump(t.lines, std::move(in), drain), asio::detached);
  asio::co_spawn(strand, stdout_pump(t.hub, t.member_id, t.work_dir, t.generation, std::move(out), t.proc, drain),
                 asio::detached);
  asio::co_spawn(strand, stderr_pump(std::move(err), drain), asio::detached);
  asio::co_spawn(strand, exit_watch(std::move(t), std::move(pidfd), drain), asio::detached);
}

}  // namespace pelk
