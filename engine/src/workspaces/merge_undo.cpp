#include "workspaces/merge_undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/process.h"
#include "base/process_tree.h"
#include "base/text.h"
#include "workspaces/beneath.h"
#include "workspaces/git_cut.h"

namespace pelk {
namespace fs = std::filesystem;

namespace {

// How long a merge waits for a git an earlier engine started there to end.
constexpr int64_t kOutlivingGitWaitMs = 10000;

// Copies a file of the engine's own (the git folder's) by path.
Status copy_bytes(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return Error(from.string() + ": " + ec.message());
  return {};
}

// Copies the regular file at `at` (opened without following a link) to
// `to`, a file of the journal; `st` gets the status of what was copied.
// Never a hard link: git may write the file in place.
Status copy_out(const Place& at, const fs::path& to, struct stat& st) {
  Fd from(::openat(at.dir.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!from.ok() || ::fstat(from.get(), &st) != 0) return Error(at.name + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Error(at.name + " isn't a file any more");
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.ok()) return Error(to.string() + ": " + std::strerror(errno));
  for (;;) {
    ssize_t n = ::copy_file_range(from.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) return {};
  }
  // No copy_file_range between these file systems: read and write.
  if (::lseek(from.get(), 0, SEEK_SET) != 0 || ::ftruncate(out.get(), 0) != 0)
    return Error(to.string() + ": " + std::strerror(errno));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(from.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(at.name + ": " + std::strerror(errno));
    if (n == 0) return {};
    if (!write_all(out.get(), std::string_view(buf, static_cast<size_t>(n))))
      return Error(to.string() + ": " + std::strerror(errno));
  }
}

}  // namespace

fs::path merge_journals(const fs::path& data_dir) { return data_dir / "merges"; }

std::vector<fs::path> merge_lock_files(const fs::path& git_dir, const fs::path& common, const std::string& ref) {
  return {git_dir / "index.lock", git_dir / "HEAD.lock", git_dir / "ORIG_HEAD.lock", common / (ref + ".lock")};
}

std::optional<std::string> head_in_files(const fs::path& git_dir, const fs::path& common) {
  auto head = file_bytes(git_dir / "HEAD");
  if (!head) return std::nullopt;
  std::string_view h = trim(*head);
  if (h.rfind("ref:", 0) != 0) return h.empty() ? std::nullopt : std::optional<std::string>(std::string(h));
  const std::string ref(trim(h.substr(4)));
  if (!plain_relative(ref)) return std::nullopt;
  for (const fs::path& dir : {git_dir, common}) {
    if (auto loose = file_bytes(dir / ref)) {
      std::string_view id = trim(*loose);
      if (!id.empty() && id.rfind("ref:", 0) != 0) return std::string(id);
    }
  }
  if (auto packed = file_bytes(common / "packed-refs")) {
    std::istringstream in(*packed);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#' || line[0] == '^') continue;
      size_t sp = line.find(' ');
      if (sp != std::string::npos && line.substr(sp + 1) == ref) return line.substr(0, sp);
    }
  }
  // A branch with no commit yet.
  return std::string();
}

Result<CheckoutBefore> note_checkout(const fs::path& journals, MergeInto into, const std::vector<MergedPath>& paths) {
  const fs::path journal = journal_of(journals, into.top);
  std::error_code ec;
  if (read_journal(journal))
    return Error("a merge into the main checkout that was cut off earlier isn't put back yet");
  auto failed = [](const std::string& why) {
    return Error("the engine couldn't keep the main checkout before the merge (" + why + ")");
  };
  fs::remove_all(journal, ec);
  fs::create_directories(journal / "files", ec);
  fs::create_directories(journal / "state", ec);
  if (ec) return failed(ec.message());

  CheckoutBefore b;
  b.into = std::move(into);
  b.journal = journal;
  if (auto me = process_id(::getpid())) {
    b.engine_pid = me->pid;
    b.engine_start = me->start;
  }
  if (exists_here(b.into.git_dir / "index")) {
    if (auto s = copy_bytes(b.into.git_dir / "index", journal / "index"); !s) return failed(s.error().text);
    b.index = true;
  }
  for (const char* f : kMergeStateFiles) {
    if (!exists_here(b.into.git_dir / f)) continue;
    if (auto s = copy_bytes(b.into.git_dir / f, journal / "state" / f); !s) return failed(s.error().text);
    b.state_files.emplace_back(f);
  }

  Beneath top(b.into.top);
  if (!top.ok()) return failed(b.into.top.string() + ": " + std::strerror(errno));
  std::set<std::string> new_dirs;
  for (const auto& [p, blob] : paths) {
    // A folder on the way that is a link (or no folder): git never writes
    // through one, so nothing there is the merge's.
    auto at = top.place(p);
    if (!at) {
      // A folder on the way is missing (the merge makes it), or is a link or
      // no folder: git never writes through one, so nothing there is the merge's.
      if (!plain_relative(p)) continue;
      std::vector<std::string> missing;
      bool blocked = false;
      std::string d;
      const std::string parent = fs::path(p).parent_path().generic_string();
      for (size_t i = 0; i <= parent.size() && !blocked;) {
        size_t slash = std::min(parent.find('/', i), parent.size());
        d = parent.substr(0, slash);
        i = slash + 1;
        if (!missing.empty()) {
          missing.push_back(d);
          continue;
        }
        auto dir = top.place(d);
        struct stat st {};
        if (!dir) blocked = true;
        else if (!stat_at(*dir, st)) missing.push_back(d);
        else if (!S_ISDIR(st.st_mode)) blocked = true;
      }
      if (blocked || missing.empty()) continue;
      new_dirs.insert(missing.begin(), missing.end());
      b.absent.push_back({p, blob});
      continue;
    }
    struct stat st {};
    if (!stat_at(*at, st)) {
      b.absent.push_back({p, blob});
      continue;
    }
    KeptPath k;
    k.path = p;
    k.merged = blob;
    if (S_ISLNK(st.st_mode)) {
      auto target = read_link_at(*at);
      if (!target) return failed(p + " couldn't be read");
      k.link = *target;
    } else if (S_ISREG(st.st_mode)) {
      if (auto s = copy_out(*at, kept_copy(journal, b.kept.size()), st); !s) return failed(s.error().text);
      k.mode = st.st_mode & 07777;
      k.size = static_cast<uintmax_t>(st.st_size);
    } else {
      // A folder where the merge puts a file: git refuses that itself.
      continue;
    }
    b.kept.push_back(std::move(k));
  }
  b.new_dirs.assign(new_dirs.begin(), new_dirs.end());
  std::sort(b.new_dirs.begin(), b.new_dirs.end(),
            [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
  if (auto s = write_manifest(b); !s) return failed(s.error().text);
  return b;
}

Status put_back_earlier(const fs::path& journals, const fs::path& top) {
  auto left = read_journal(journal_of(journals, top));
  if (!left) return {};
  // A git that outlived a kill of the engine is given a while to end (it
  // finishes the merge), as long as the engine does not stop meanwhile.
  if (auto git = recorded_git(left->journal)) {
    for (int64_t end = steady_ms() + kOutlivingGitWaitMs; still_runs(*git) && steady_ms() < end && !git_run_refused();)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto put = put_back(*left);
  // A HEAD that moved since needs nothing put back.
  if (put || !exists_here(left->journal / "manifest")) return {};
  return put;
}

void note_git(const CheckoutBefore& b, pid_t pid) {
  if (auto git = process_id(pid)) write_git_record(b.journal, *git);
}

void drop_journal(const CheckoutBefore& b) { remove_journal(b.journal); }

void recover_checkouts(const fs::path& journals) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(journals, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) found.push_back(it->path());
  const pid_t me = ::getpid();
  for (const auto& journal : found) {
    auto b = read_journal(journal);
    if (!b) {
      // Never made live: the merge it was for never started.
      fs::remove_all(journal, ec);
      continue;
    }
    if (b->engine_pid != me && still_runs(ProcessId{b->engine_pid, b->engine_start})) continue;
    (void)put_back(*b);
  }
}

}  // namespace pelk
