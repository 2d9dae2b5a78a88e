// A process tree killed whole: a child that is a subreaper keeps what its
// descendants orphan, and kill_tree reaches every descendant, whatever
// session or group it moved to.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/child_reaper.h"
#include "base/orphans.h"
#include "base/process.h"
#include "base/process_tree.h"

namespace pelk {
namespace {

bool eventually(const std::function<bool()>& done, int ms = 30000) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// True while `pid` runs (a zombie or a reaped one does not).
bool runs(pid_t pid) {
  for (const auto& e : list_processes())
    if (e.pid == pid) return e.alive();
  return false;
}

TEST(ProcessTree, KillTreeEndsDescendantsInOtherSessionsAndOrphans) {
  // Three sleepers: one in a session of its own, one whose parent ended at
  // once (an orphan), one plain child; the parent names them and waits.
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c",
            "setsid sleep 120 & a=$!; sh -c 'sleep 120 & echo $! > orphan' ; sleep 120 & b=$!;"
            " echo \"$a $(cat orphan) $b\"; wait"};
  char dir[] = "/tmp/pelk-tree-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  o.cwd = dir;
  o.pipe_stdout = true;
  o.subreaper = true;
  auto child = spawn_process(o);
  ASSERT_TRUE(child.ok()) << child.error().text;
  std::string line;
  char c;
  while (::read(child->out_fd, &c, 1) == 1 && c != '\n') line += c;
  ::close(child->out_fd);
  std::istringstream in(line);
  pid_t sleepers[3] = {0, 0, 0};
  in >> sleepers[0] >> sleepers[1] >> sleepers[2];
  for (pid_t p : sleepers) ASSERT_GT(p, 0) << line;

  // The orphan stayed in the tree: the subreaper took it.
  auto tree = descendants_of(list_processes(), child->pid);
  for (pid_t p : sleepers) {
    bool found = false;
    for (const auto& e : tree) found = found || e.pid == p;
    EXPECT_TRUE(found) << p << " is not below " << child->pid;
  }

  kill_tree(child->pid, true);
  ExitStatus st = wait_process(child->pid);
  EXPECT_EQ(st.signal, SIGKILL);
  for (pid_t p : sleepers) EXPECT_TRUE(eventually([&] { return !runs(p); })) << p << " still runs";
  std::filesystem::remove_all(dir);
}

// Reads one line from the descriptor (without its line feed).
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// A Python program whose main thread ends at once while another thread runs on.
const char* const kMainThreadEnds =
    "import ctypes, os, sys, threading, time\n"
    "threading.Thread(target=lambda: [time.sleep(0.05) for _ in iter(int, 1)]).start()\n"
    "print(os.getpid(), flush=True)\n"
    "ctypes.CDLL(None).syscall({'x86_64': 60, 'aarch64': 93}[os.uname().machine], 0)\n";

TEST(ProcessTree, KillTreeEndsAProcessWhoseMainThreadEnded) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "python3 -c \"$1\" & wait", "sh", kMainThreadEnds};
  o.pipe_stdout = true;
  o.subreaper = true;
  auto child = spawn_process(o);
  ASSERT_TRUE(child.ok()) << child.error().text;
  pid_t threaded = std::atoi(read_line(child->out_fd).c_str());
  ::close(child->out_fd);
  ASSERT_GT(threaded, 0);
  // /proc shows the ended main thread's state; the process runs on.
  ProcessEntry e;
  ASSERT_TRUE(eventually([&] { return read_process(threaded, e) && e.state == 'Z'; }));
  EXPECT_TRUE(e.alive());
  EXPECT_TRUE(runs(threaded));

  kill_tree(child->pid, true);
  EXPECT_EQ(wait_process(child->pid).signal, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !runs(threaded); })) << threaded << " still runs";
}

TEST(ProcessTree, AChildOutlivesTheThreadThatStartedIt) {
  // Killed when the engine ends: not when the thread that asked for it does.
  Child child;
  pid_t starter_tid = 0;
  std::thread([&] {
    starter_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "sleep 1; echo alive"};
    o.pipe_stdout = true;
    o.die_with_parent = true;
    auto c = spawn_process(o);
    ASSERT_TRUE(c.ok()) << c.error().text;
    child = *c;
  }).join();
  ASSERT_GT(child.pid, 0);
  // Once the thread is gone from /proc its parent-death signals have been sent.
  std::string task = "/proc/self/task/" + std::to_string(starter_tid);
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(task); }));
  EXPECT_EQ(read_line(child.out_fd), "alive");
  ::close(child.out_fd);
  EXPECT_EQ(wait_process(child.pid).code, 0);
}

TEST(Orphans, OnlyOrphansAreEndedAndTheEnginesOwnChildrenNeverSignalled) {
  // This test program takes its orphans; its sweep starts once they are told apart.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // An orphan: its parent ended at once and this process took it.
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "sleep 120 & echo $!"};
  o.pipe_stdout = true;
  auto parent = spawn_process(o);
  ASSERT_TRUE(parent.ok()) << parent.error().text;
  pid_t orphan = std::atoi(read_line(parent->out_fd).c_str());
  ::close(parent->out_fd);
  EXPECT_EQ(wait_process(parent->pid).code, 0);
  ASSERT_GT(orphan, 0);
  ASSERT_TRUE(eventually([&] {
    ProcessEntry e;
    return read_process(orphan, e) && e.parent == ::getpid();
  }));
  SpawnOptions mine;
  mine.argv = {"sleep", "120"};
  auto own = spawn_process(mine);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(orphans_among({orphan, own->pid}), std::vector<pid_t>{orphan});
  adopt_orphans();

  // Sweeps run while children start and are reaped as fast as they can:
  // every one of them ends by itself.
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done) {
      end_orphans();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> starters;
  std::atomic<int> killed{0}, ended{0};
  for (int t = 0; t < 4; ++t) {
    starters.emplace_back([&] {
      for (int i = 0; i < 60; ++i) {
        SpawnOptions q;
        q.argv = {"/bin/true"};
        auto c = spawn_process(q);
        if (!c) continue;
        ExitStatus st = wait_process(c->pid);
        (st.signal ? killed : ended)++;
      }
    });
  }
  for (auto& t : starters) t.join();
  done = true;
  sweeper.join();
  EXPECT_EQ(killed, 0);
  EXPECT_EQ(ended, 240);
  EXPECT_TRUE(eventually([&] { return !runs(orphan) && !std::filesystem::exists("/proc/" + std::to_string(orphan)); }))
      << "the orphan was not ended and reaped";
  EXPECT_TRUE(runs(own->pid));
  kill_process_group(own->pid, SIGKILL);
  EXPECT_EQ(wait_process(own->pid).signal, SIGKILL);
}

// Starts `argv` below the reaping parent, as the engine starts an agent.
Result<Child> start_reaped(std::vector<std::string> argv, bool pipe_out = false) {
  SpawnOptions o;
  o.argv = reaped_command(PELK_BIN, std::move(argv));
  o.subreaper = true;
  o.pipe_stdout = pipe_out;
  o.pipe_stderr = true;
  return spawn_process(o);
}

TEST(ChildReaper, EndsAsItsProgramEnds) {
  struct Case {
    std::vector<std::string> argv;
    int code;
    int signal;
    std::string err;
  } cases[] = {
      {{"/bin/sh", "-c", "exit 7"}, 7, 0, ""},
      {{"/bin/sh", "-c", "kill -TERM $$"}, -1, SIGTERM, ""},
      {{"/no/such/program"}, 127, 0, "Couldn't start /no/such/program: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto child = start_reaped(c.argv);
    ASSERT_TRUE(child.ok()) << child.error().text;
    std::string err;
    char buf[256];
    for (ssize_t n; (n = ::read(child->err_fd, buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
    ::close(child->err_fd);
    ExitStatus st = wait_process(child->pid);
    EXPECT_EQ(st.code, c.code);
    EXPECT_EQ(st.signal, c.signal);
    EXPECT_EQ(err, c.err);
  }
}

TEST(ChildReaper, PassesAHangUpOnAndReapsWhatItsProgramOrphans) {
  // The program reaps none of what it orphans (it execs into a sleeper).
  auto child = start_reaped(
      {"/bin/sh", "-c", "trap 'exit 3' HUP; for i in 1 2 3; do (sleep 0.2 &); done; echo up; while :; do sleep 0.1; done"},
      true);
  ASSERT_TRUE(child.ok()) << child.error().text;
  EXPECT_EQ(read_line(child->out_fd), "up");
  // Once the orphans have ended nothing below the parent is left a zombie.
  auto zombies = [&] {
    int n = 0;
    for (const auto& e : descendants_of(list_processes(), child->pid)) n += e.state == 'Z';
    return n;
  };
  auto orphans_left = [&] {
    int n = 0;
    for (const auto& e : list_processes()) n += e.parent == child->pid && e.alive();
    return n;
  };
  EXPECT_TRUE(eventually([&] { return orphans_left() == 1 && zombies() == 0; }, 10000))
      << zombies() << " zombies, " << orphans_left() << " children";
  ::kill(child->pid, SIGHUP);
  EXPECT_EQ(wait_process(child->pid).code, 3);
  ::close(child->out_fd);
  ::close(child->err_fd);
}

}  // namespace
}  // namespace pelk
