// A process tree killed whole: a child that is a subreaper keeps what its
// descendants orphan, and kill_tree reaches every descendant, whatever
// session or group it moved to.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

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

}  // namespace
}  // namespace pelk
