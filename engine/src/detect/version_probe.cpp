#include "detect/version_probe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "base/clock.h"
#include "base/process.h"
#include "base/random.h"
#include "base/text.h"

namespace pelk {
namespace {

constexpr size_t kMaxOutput = 4096;

// The probes still running, by pid (each leads its own process group), so
// that the engine's end can take them with it. A pid leaves the set before
// it is reaped, so a signal sent from the set never reaches a reused pid.
Mutex g_probes_mutex;
std::set<pid_t> g_probes GUARDED_BY(g_probes_mutex);
bool g_probes_ended GUARDED_BY(g_probes_mutex) = false;

// A temporary file only this process can read. Its name goes as soon as it
// is open, so nothing is left behind however the engine ends.
class TempFile {
 public:
  TempFile() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    const std::string path = (dir / ("pelk-version-" + std::to_string(::getpid()) + "-" + random_token())).string();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) ::unlink(path.c_str());
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// True once the child has ended; it stays a zombie (so its process group
// cannot be reused) until it is reaped.
bool ended(pid_t pid, bool& failed) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    failed = true;
    return false;
  }
  return info.si_pid == pid;
}

std::string read_output(int fd) {
  std::string out(kMaxOutput, '\0');
  size_t got = 0;
  while (got < kMaxOutput) {
    ssize_t n = ::pread(fd, out.data() + got, kMaxOutput - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return valid_utf8(out) ? out : "";
}

bool starts_version_like(std::string_view w) {
  if (!w.empty() && w.front() == 'v') w.remove_prefix(1);
  return !w.empty() && w.front() >= '0' && w.front() <= '9' && w.find('.') != std::string_view::npos;
}

}  // namespace

std::optional<std::string> pick_version(std::string_view output) {
  std::string_view line;
  bool have = false;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view l = trim(output.substr(0, nl));
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (!l.empty()) {
      line = l;
      have = true;
      break;
    }
  }
  if (!have) return std::nullopt;
  std::string_view chosen = line;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = i;
    while (j < line.size()) {  // skip white space
      size_t k = j;
      if (!is_unicode_space(next_char(line, k))) break;
      j = k;
    }
    size_t start = j;
    while (j < line.size()) {  // one word
      size_t k = j;
      if (is_unicode_space(next_char(line, k))) break;
      j = k;
    }
    std::string_view word = line.substr(start, j - start);
    i = j;
    if (starts_version_like(word)) {
      chosen = word;
      break;
    }
  }
  while (!chosen.empty() && chosen.front() == 'v') chosen.remove_prefix(1);
  return first_chars(chosen, 32);
}

std::optional<std::string> probe_version(const std::string& program,
                                         const std::optional<std::vector<std::string>>& env) {
  TempFile out;
  if (out.fd() < 0) return std::nullopt;
  SpawnOptions o;
  o.argv = {program, "--version"};
  o.env = env;
  o.stdout_fd = out.fd();
  o.new_process_group = true;
  // This thread waits for the probe, so the probe ends with the engine even
  // when the engine is killed.
  o.die_with_parent = true;
  pid_t pid = -1;
  {
    // Started under the lock, so end_version_probes never misses one.
    MutexLock g(g_probes_mutex);
    if (g_probes_ended) return std::nullopt;
    auto child = spawn_process(o);
    if (!child) return std::nullopt;
    pid = child->pid;
    g_probes.insert(pid);
  }
  int64_t start = steady_ms();
  bool failed = false;
  bool finished = true;
  while (!ended(pid, failed)) {
    if (failed || steady_ms() - start >= kVersionProbeLimitMs) {
      finished = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  {
    MutexLock g(g_probes_mutex);
    g_probes.erase(pid);
  }
  // Whatever the tool left running in its group goes with it.
  kill_process_group(pid, SIGKILL);
  wait_process(pid);
  if (!finished) return std::nullopt;
  return pick_version(read_output(out.fd()));
}

void end_version_probes() {
  MutexLock g(g_probes_mutex);
  g_probes_ended = true;
  for (pid_t pid : g_probes) kill_process_group(pid, SIGKILL);
}

}  // namespace pelk
