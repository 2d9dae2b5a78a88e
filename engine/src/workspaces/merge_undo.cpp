#include "workspaces/merge_undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/file_holders.h"
#include "base/process.h"
#include "base/process_tree.h"
#include "base/text.h"
#include "workspaces/git_cut.h"

namespace pelk {
namespace fs = std::filesystem;

namespace {

// The files of git's own that a merge writes into the git folder.
constexpr const char* kStateFiles[] = {"ORIG_HEAD", "MERGE_HEAD", "MERGE_MSG", "MERGE_MODE", "AUTO_MERGE"};

constexpr const char* kManifestHeader = "pelk merge journal 1";

// How long a merge waits for a git an earlier engine started there to end.
constexpr int64_t kOutlivingGitWaitMs = 10000;

bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

std::optional<std::string> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True when both files hold the same bytes (sizes compared first).
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  char bx[65536], by[65536];
  while (x && y) {
    x.read(bx, sizeof bx);
    y.read(by, sizeof by);
    if (x.gcount() != y.gcount() || std::memcmp(bx, by, static_cast<size_t>(x.gcount())) != 0) return false;
  }
  return x.eof() && y.eof();
}

// Writes `bytes` to `file` through a temporary beside it, synced, renamed
// into place, and the folder synced: the file is whole or as it was.
Status write_durably(const fs::path& file, const std::string& bytes) {
  fs::path tmp = file;
  tmp += ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(tmp.string() + ": " + std::strerror(errno));
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return Error(file.string() + ": " + why);
  }
  int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Copies a file's bytes: a clone where the file system shares blocks, else
// a copy; never a hard link (git may write the file in place).
Status copy_bytes(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return Error(from.string() + ": " + ec.message());
  return {};
}

// True when the path is one git could write: no empty, "." or ".." part.
bool plain_relative(const std::string& rel) {
  fs::path r(rel);
  if (rel.empty() || r.is_absolute()) return false;
  for (const auto& part : r)
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

// True when some folder between `top` and the path's file is a link: git
// never writes through one, so nothing there is the merge's.
bool behind_link(const fs::path& top, const std::string& rel) {
  fs::path at = top;
  fs::path r(rel);
  for (auto it = r.begin(); it != r.end(); ++it) {
    if (std::next(it) == r.end()) break;
    at /= *it;
    std::error_code ec;
    if (fs::symlink_status(at, ec).type() == fs::file_type::symlink) return true;
  }
  return false;
}

// One process named by its pid and start time.
struct ProcessId {
  pid_t pid = 0;
  unsigned long long start = 0;
};

std::optional<ProcessId> process_id(pid_t pid) {
  ProcessEntry e;
  if (!read_process(pid, e)) return std::nullopt;
  return ProcessId{pid, e.start_time};
}

bool still_runs(const ProcessId& p) {
  ProcessEntry e;
  return p.pid > 0 && read_process(p.pid, e) && e.alive() && e.start_time == p.start;
}

// The manifest: its header line, then fields each ended by a NUL (a path
// may hold any other byte).
class Fields {
 public:
  void add(std::string_view f) {
    text_.append(f);
    text_.push_back('\0');
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_ = std::string(kManifestHeader) + "\n";
};

fs::path kept_copy(const fs::path& journal, size_t i) { return journal / "files" / std::to_string(i); }

std::string manifest_of(const CheckoutBefore& b) {
  Fields f;
  for (auto [key, value] : {std::pair<const char*, std::string>{"top", b.into.top.string()},
                            {"git", b.into.git_dir.string()},
                            {"common", b.into.common.string()},
                            {"head", b.into.head},
                            {"ref", b.into.ref},
                            {"tip", b.into.tip},
                            {"engine", std::to_string(b.engine_pid) + " " + std::to_string(b.engine_start)},
                            {"index", b.index ? "1" : "0"}}) {
    f.add(key);
    f.add(value);
  }
  for (const auto& s : b.state_files) {
    f.add("state");
    f.add(s);
  }
  for (const auto& k : b.kept) {
    if (k.link) {
      f.add("link");
      f.add(k.path);
      f.add(*k.link);
    } else {
      f.add("file");
      f.add(k.path);
      f.add(std::to_string(k.mode) + " " + std::to_string(k.size));
    }
  }
  for (const auto& a : b.absent) {
    f.add("absent");
    f.add(a);
  }
  for (const auto& d : b.new_dirs) {
    f.add("dir");
    f.add(d);
  }
  f.add("end");
  return f.text();
}

// Reads a live journal; none when it has no manifest or one that isn't whole.
std::optional<CheckoutBefore> read_journal(const fs::path& journal) {
  auto text = read_bytes(journal / "manifest");
  const std::string header = std::string(kManifestHeader) + "\n";
  if (!text || text->rfind(header, 0) != 0) return std::nullopt;
  std::vector<std::string> f;
  for (size_t i = header.size(); i < text->size();) {
    size_t nul = text->find('\0', i);
    if (nul == std::string::npos) return std::nullopt;
    f.push_back(text->substr(i, nul - i));
    i = nul + 1;
  }
  CheckoutBefore b;
  b.journal = journal;
  bool whole = false;
  for (size_t i = 0; i < f.size();) {
    const std::string& key = f[i];
    auto take = [&](size_t n) { return i + n < f.size(); };
    if (key == "end") {
      whole = true;
      break;
    }
    if (key == "link" || key == "file") {
      if (!take(2)) return std::nullopt;
      KeptPath k;
      k.path = f[i + 1];
      if (key == "link") {
        k.link = f[i + 2];
      } else {
        std::istringstream in(f[i + 2]);
        unsigned long mode = 0;
        in >> mode >> k.size;
        k.mode = static_cast<mode_t>(mode);
      }
      b.kept.push_back(std::move(k));
      i += 3;
      continue;
    }
    if (!take(1)) return std::nullopt;
    const std::string& v = f[i + 1];
    if (key == "top") b.into.top = v;
    else if (key == "git") b.into.git_dir = v;
    else if (key == "common") b.into.common = v;
    else if (key == "head") b.into.head = v;
    else if (key == "ref") b.into.ref = v;
    else if (key == "tip") b.into.tip = v;
    else if (key == "index") b.index = v == "1";
    else if (key == "state") b.state_files.push_back(v);
    else if (key == "absent") b.absent.push_back(v);
    else if (key == "dir") b.new_dirs.push_back(v);
    else if (key == "engine") std::istringstream(v) >> b.engine_pid >> b.engine_start;
    i += 2;
  }
  if (!whole || b.into.top.empty() || b.into.git_dir.empty() || b.into.head.empty()) return std::nullopt;
  return b;
}

// The git recorded as running the merge, when it started.
std::optional<ProcessId> recorded_git(const fs::path& journal) {
  auto text = read_bytes(journal / "git");
  if (!text) return std::nullopt;
  ProcessId p;
  std::istringstream(*text) >> p.pid >> p.start;
  return p;
}

fs::path journal_of(const fs::path& journals, const fs::path& top) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(top, ec);
  std::string key;
  size_t h = std::hash<std::string>{}((ec ? top : real).string());
  const char* digits = "0123456789abcdef";
  for (int i = 0; i < 16; ++i, h >>= 4) key.insert(key.begin(), digits[h & 15]);
  return journals / key;
}

// Removes the lock files left by the engine's own git of this merge, once
// that git has ended (put_back sees to it): only when no process has the
// file open. Gives the first that stays.
std::optional<std::string> clear_own_locks(const CheckoutBefore& b) {
  for (const auto& lock : merge_lock_files(b.into.git_dir, b.into.common, b.into.ref)) {
    if (!exists_here(lock)) continue;
    if (held_open(lock)) return lock.string() + " is held by a process that still runs";
    std::error_code ec;
    fs::remove(lock, ec);
    if (ec) return lock.string() + ": " + ec.message();
  }
  return std::nullopt;
}

// Puts a working file or link back from its copy unless it is already as
// it was.
Status restore_copy(const fs::path& at, const fs::path& copy, const KeptPath& k) {
  std::error_code ec;
  auto now = fs::symlink_status(at, ec).type();
  if (k.link) {
    if (now == fs::file_type::symlink && fs::read_symlink(at, ec) == fs::path(*k.link)) return {};
  } else if (now == fs::file_type::regular) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0 && (st.st_mode & 07777) == k.mode && same_bytes(at, copy)) return {};
  }
  if (now == fs::file_type::directory) {
    if (!fs::is_empty(at, ec)) return Error(at.string() + " is a folder now");
  }
  if (now != fs::file_type::not_found) fs::remove(at, ec);
  fs::create_directories(at.parent_path(), ec);
  if (k.link) {
    fs::create_symlink(*k.link, at, ec);
    if (ec) return Error(at.string() + ": " + ec.message());
    return {};
  }
  if (auto s = copy_bytes(copy, at); !s) return s;
  if (::chmod(at.c_str(), k.mode) != 0) return Error(at.string() + ": " + std::strerror(errno));
  return {};
}

// Puts a file of git's own back from the copy in the journal, or removes it
// when it wasn't there. The bytes are written by git's own rule for its
// lock files: into "<file>.lock", made only when no one holds it, then
// renamed over the file, so a reader never sees half of it.
Status restore_git_file(const fs::path& at, const std::optional<fs::path>& copy) {
  std::error_code ec;
  if (!copy) {
    fs::remove(at, ec);
    if (ec) return Error(at.string() + ": " + ec.message());
    return {};
  }
  if (exists_here(at) && same_bytes(at, *copy)) return {};
  auto bytes = read_bytes(*copy);
  if (!bytes) return Error(copy->string() + " couldn't be read");
  fs::path lock = at;
  lock += ".lock";
  // The copy kept the file's permission bits.
  struct stat st {};
  mode_t mode = ::stat(copy->c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return Error(lock.string() + " is there");
    return Error(lock.string() + ": " + std::strerror(errno));
  }
  bool written = write_all(fd, *bytes);
  if (::close(fd) != 0 || !written || ::rename(lock.c_str(), at.c_str()) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(lock.c_str());
    return Error(at.string() + ": " + why);
  }
  return {};
}

}  // namespace

fs::path merge_journals(const fs::path& data_dir) { return data_dir / "merges"; }

std::vector<fs::path> merge_lock_files(const fs::path& git_dir, const fs::path& common, const std::string& ref) {
  return {git_dir / "index.lock", git_dir / "HEAD.lock", git_dir / "ORIG_HEAD.lock", common / (ref + ".lock")};
}

std::optional<std::string> head_in_files(const fs::path& git_dir, const fs::path& common) {
  auto head = read_bytes(git_dir / "HEAD");
  if (!head) return std::nullopt;
  std::string_view h = trim(*head);
  if (h.rfind("ref:", 0) != 0) return h.empty() ? std::nullopt : std::optional<std::string>(std::string(h));
  const std::string ref(trim(h.substr(4)));
  if (!plain_relative(ref)) return std::nullopt;
  for (const fs::path& dir : {git_dir, common}) {
    if (auto loose = read_bytes(dir / ref)) {
      std::string_view id = trim(*loose);
      if (!id.empty() && id.rfind("ref:", 0) != 0) return std::string(id);
    }
  }
  if (auto packed = read_bytes(common / "packed-refs")) {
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

Result<CheckoutBefore> note_checkout(const fs::path& journals, MergeInto into, const std::vector<std::string>& paths) {
  const fs::path journal = journal_of(journals, into.top);
  std::error_code ec;
  if (read_journal(journal))
    return Error("a merge into the main checkout that was cut off earlier isn't put back yet");
  fs::remove_all(journal, ec);
  fs::create_directories(journal / "files", ec);
  fs::create_directories(journal / "state", ec);
  if (ec) return Error("the engine couldn't keep the main checkout before the merge (" + ec.message() + ")");

  CheckoutBefore b;
  b.into = std::move(into);
  b.journal = journal;
  if (auto me = process_id(::getpid())) {
    b.engine_pid = me->pid;
    b.engine_start = me->start;
  }
  const fs::path& top = b.into.top;
  auto keep = [&](const fs::path& from, const fs::path& to) -> Status {
    if (auto s = copy_bytes(from, to); !s)
      return Error("the engine couldn't keep the main checkout before the merge (" + s.error().text + ")");
    return {};
  };
  if (exists_here(b.into.git_dir / "index")) {
    if (auto s = keep(b.into.git_dir / "index", journal / "index"); !s) return s.error();
    b.index = true;
  }
  for (const char* f : kStateFiles) {
    if (!exists_here(b.into.git_dir / f)) continue;
    if (auto s = keep(b.into.git_dir / f, journal / "state" / f); !s) return s.error();
    b.state_files.emplace_back(f);
  }

  std::set<std::string> new_dirs;
  for (const auto& p : paths) {
    if (!plain_relative(p) || behind_link(top, p)) continue;
    struct stat st {};
    if (::lstat((top / p).c_str(), &st) == 0) {
      KeptPath k;
      k.path = p;
      if (S_ISLNK(st.st_mode)) {
        k.link = fs::read_symlink(top / p, ec).string();
      } else if (S_ISREG(st.st_mode)) {
        k.mode = st.st_mode & 07777;
        k.size = static_cast<uintmax_t>(st.st_size);
        if (auto s = keep(top / p, kept_copy(journal, b.kept.size())); !s) return s.error();
      } else {
        // A folder where the merge puts a file: git refuses that itself.
        continue;
      }
      b.kept.push_back(std::move(k));
      continue;
    }
    b.absent.push_back(p);
    for (fs::path d = fs::path(p).parent_path(); !d.empty(); d = d.parent_path()) {
      if (fs::symlink_status(top / d, ec).type() == fs::file_type::directory) break;
      new_dirs.insert(d.generic_string());
    }
  }
  b.new_dirs.assign(new_dirs.begin(), new_dirs.end());
  std::sort(b.new_dirs.begin(), b.new_dirs.end(),
            [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
  if (auto s = write_durably(journal / "manifest", manifest_of(b)); !s)
    return Error("the engine couldn't keep the main checkout before the merge (" + s.error().text + ")");
  return b;
}

std::optional<std::string> put_back_earlier(const fs::path& journals, const fs::path& top) {
  auto left = read_journal(journal_of(journals, top));
  if (!left) return std::nullopt;
  // A git that outlived a kill of the engine is given a while to end (it
  // finishes the merge), as long as the engine does not stop meanwhile.
  if (auto git = recorded_git(left->journal)) {
    for (int64_t end = steady_ms() + kOutlivingGitWaitMs; still_runs(*git) && steady_ms() < end && !git_run_refused();)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto trouble = put_back(*left);
  // A HEAD that moved since needs nothing put back.
  if (!trouble || !exists_here(left->journal / "manifest")) return std::nullopt;
  return trouble;
}

void note_git(const CheckoutBefore& b, pid_t pid) {
  auto git = process_id(pid);
  if (!git) return;
  const fs::path file = b.journal / "git";
  fs::path tmp = file;
  tmp += ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << git->pid << " " << git->start << "\n";
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
}

namespace {

// git writes its merge files before the merge commit and clears them after
// it: a git cut in between leaves a merge that was made with files that say
// it is under way, and every later merge would be refused. Only files that
// name this merge's commit, and that weren't there before it, go.
void clear_merge_files_left(const CheckoutBefore& b) {
  auto merge_head = read_bytes(b.into.git_dir / "MERGE_HEAD");
  if (!merge_head || std::string(trim(*merge_head)) != b.into.tip) return;
  for (const char* name : {"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE", "AUTO_MERGE"}) {
    if (std::find(b.state_files.begin(), b.state_files.end(), name) != b.state_files.end()) continue;
    std::error_code ec;
    fs::remove(b.into.git_dir / name, ec);
  }
}

}  // namespace

std::optional<std::string> put_back(const CheckoutBefore& b) {
  // A HEAD that moved means the merge commit was made after all (or the
  // commander committed meanwhile): nothing here is undone then.
  // The engine's git of this merge may outlive a kill of the engine and
  // still be writing: nothing is touched until it has ended.
  if (auto git = recorded_git(b.journal); git && still_runs(*git))
    return "the git that merged (pid " + std::to_string(git->pid) + ") still runs there";
  auto head = head_in_files(b.into.git_dir, b.into.common);
  if (!head) return std::string("its HEAD couldn't be read");
  if (*head != b.into.head) {
    clear_merge_files_left(b);
    drop_journal(b);
    return std::string("its HEAD moved while the merge ran");
  }
  if (auto held = clear_own_locks(b)) return held;

  std::vector<std::string> trouble;
  std::error_code ec;
  const fs::path& top = b.into.top;
  // A copy of another size than noted was lost (a power cut): none is used.
  for (size_t i = 0; i < b.kept.size(); ++i)
    if (!b.kept[i].link && fs::file_size(kept_copy(b.journal, i), ec) != b.kept[i].size)
      return "the copy of " + b.kept[i].path + " kept before the merge is lost";

  // Files the merge wrote where there were none, and the folders it made
  // for them; a folder that holds anything else stays.
  for (const auto& p : b.absent) {
    fs::path f = top / p;
    if (behind_link(top, p) || fs::symlink_status(f, ec).type() == fs::file_type::directory) continue;
    if (exists_here(f) && !fs::remove(f, ec) && ec) trouble.push_back(f.string() + ": " + ec.message());
  }
  for (const auto& d : b.new_dirs) {
    fs::path at = top / d;
    if (fs::symlink_status(at, ec).type() == fs::file_type::directory && fs::is_empty(at, ec)) fs::remove(at, ec);
  }
  for (size_t i = 0; i < b.kept.size(); ++i) {
    if (behind_link(top, b.kept[i].path)) continue;
    if (auto s = restore_copy(top / b.kept[i].path, kept_copy(b.journal, i), b.kept[i]); !s)
      trouble.push_back(s.error().text);
  }

  // The index and git's merge files last: until they are back, git still
  // sees the merge's index and the files it wrote as what it wrote.
  std::optional<fs::path> index_copy;
  if (b.index) index_copy = b.journal / "index";
  if (auto s = restore_git_file(b.into.git_dir / "index", index_copy); !s) trouble.push_back(s.error().text);
  for (const char* name : kStateFiles) {
    std::optional<fs::path> copy;
    if (std::find(b.state_files.begin(), b.state_files.end(), name) != b.state_files.end())
      copy = b.journal / "state" / name;
    if (auto s = restore_git_file(b.into.git_dir / name, copy); !s) trouble.push_back(s.error().text);
  }

  if (trouble.empty()) {
    drop_journal(b);
    return std::nullopt;
  }
  std::string all;
  for (size_t i = 0; i < trouble.size() && i < 3; ++i) all += (i ? "; " : "") + trouble[i];
  return all;
}

void drop_journal(const CheckoutBefore& b) {
  std::error_code ec;
  // The manifest first: from then on the journal is no longer live.
  fs::remove(b.journal / "manifest", ec);
  fs::remove_all(b.journal, ec);
}

void recover_checkouts(const fs::path& journals) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(journals, ec), end; !ec && it != end; it.increment(ec)) found.push_back(it->path());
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
