#include "base/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace pelk {

namespace {

// A tree that keeps making processes as fast as they are killed is left to
// the next look (the orphan sweep, the next stop) after this many.
constexpr int kMaxRounds = 200;

// True when the process has a thread besides its main one (whose id is the
// process's).
bool has_other_threads(const char* pid_text) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/task", pid_text);
  DIR* d = ::opendir(path);
  if (!d) return false;
  bool other = false;
  while (dirent* ent = ::readdir(d)) {
    if (ent->d_name[0] == '.' || std::strcmp(ent->d_name, pid_text) == 0) continue;
    other = true;
    break;
  }
  ::closedir(d);
  return other;
}

// Reads a stat file of /proc into `buf` (NUL-ended); false when it can't.
bool read_stat_file(const char* path, char (&buf)[1024]) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  return true;
}

// Reads "/proc/<pid>/stat": the state and the parent follow the name, which is
// in parentheses and may hold anything (so the last ")" ends it).
bool read_stat(const char* pid_text, ProcessEntry& e) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid_text);
  char buf[1024];
  if (!read_stat_file(path, buf)) return false;
  char* close = std::strrchr(buf, ')');
  if (!close || close[1] != ' ' || close[2] == '\0') return false;
  e.state = close[2];
  char* end = nullptr;
  long parent = std::strtol(close + 3, &end, 10);
  if (end == close + 3) return false;
  e.parent = static_cast<pid_t>(parent);
  // Fields 5 to 21 lie between the parent and the start time.
  char* at = end;
  for (int field = 5; field <= 21 && at; ++field) at = std::strchr(at + 1, ' ');
  if (at) e.start_time = std::strtoull(at + 1, nullptr, 10);
  if (e.state == 'Z') e.threads_left = has_other_threads(pid_text);
  return true;
}

}  // namespace

bool read_process(pid_t pid, ProcessEntry& e) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(pid));
  e = ProcessEntry{};
  e.pid = pid;
  return read_stat(text, e);
}

bool every_thread_still(pid_t pid) {
  char dir[64];
  std::snprintf(dir, sizeof dir, "/proc/%d/task", static_cast<int>(pid));
  DIR* d = ::opendir(dir);
  if (!d) return true;
  bool still = true;
  while (dirent* ent = ::readdir(d)) {
    if (ent->d_name[0] == '.') continue;
    char path[128], buf[1024];
    std::snprintf(path, sizeof path, "%s/%s/stat", dir, ent->d_name);
    // A thread that ended meanwhile has no file to read: it runs no more.
    if (!read_stat_file(path, buf)) continue;
    const char* close = std::strrchr(buf, ')');
    const char s = close && close[1] == ' ' ? close[2] : '?';
    if (s != 'T' && s != 't' && s != 'Z' && s != 'X' && s != 'x' && s != '?') {
      still = false;
      break;
    }
  }
  ::closedir(d);
  return still;
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> all;
  DIR* d = ::opendir("/proc");
  if (!d) return all;
  while (dirent* ent = ::readdir(d)) {
    const char* name = ent->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    char* end = nullptr;
    long pid = std::strtol(name, &end, 10);
    if (*end != '\0') continue;
    ProcessEntry e;
    e.pid = static_cast<pid_t>(pid);
    if (read_stat(name, e)) all.push_back(e);
  }
  ::closedir(d);
  return all;
}

std::vector<ProcessEntry> descendants_of(const std::vector<ProcessEntry>& all, pid_t root) {
  std::unordered_map<pid_t, std::vector<const ProcessEntry*>> kids;
  for (const auto& e : all)
    if (e.pid != root) kids[e.parent].push_back(&e);
  std::vector<ProcessEntry> out;
  std::vector<pid_t> todo{root};
  std::unordered_set<pid_t> seen{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto it = kids.find(p);
    if (it == kids.end()) continue;
    for (const ProcessEntry* k : it->second) {
      if (!seen.insert(k->pid).second) continue;
      out.push_back(*k);
      todo.push_back(k->pid);
    }
  }
  return out;
}

void kill_tree(pid_t root, bool with_root) {
  if (root <= 0) return;
  // Stopped, the root starts nothing new while its tree goes.
  if (with_root) ::kill(root, SIGSTOP);
  std::unordered_set<pid_t> killed;
  for (int round = 0; round < kMaxRounds; ++round) {
    bool fresh = false;
    for (const auto& e : descendants_of(list_processes(), root)) {
      if (!e.alive() || !killed.insert(e.pid).second) continue;
      ::kill(e.pid, SIGKILL);
      fresh = true;
    }
    // A main thread that ended is no sign of the rest: a process whose other
    // threads run is killed like any other. A process killed can start
    // nothing more; one started before its parent was killed is in this look
    // or, reparented to the root, in the next.
    if (!fresh) break;
  }
  if (with_root) {
    ::kill(-root, SIGKILL);
    ::kill(root, SIGKILL);
  }
}

}  // namespace pelk
