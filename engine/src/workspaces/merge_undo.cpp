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

#include "workspaces/git.h"

namespace pelk {
namespace fs = std::filesystem;

namespace {

// The files of git's own that a merge writes into the git folder.
constexpr const char* kStateFiles[] = {"ORIG_HEAD", "MERGE_HEAD", "MERGE_MSG", "MERGE_MODE", "AUTO_MERGE"};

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

// Writes the whole file by git's own rule for its lock files: the new bytes
// go to "<file>.lock", made only when no one holds it, then renamed over the
// file. `mode` is the old file's permission bits.
Status write_locked(const fs::path& file, const std::string& bytes, mode_t mode) {
  fs::path lock = file;
  lock += ".lock";
  int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return Error(lock.string() + " is there");
    return Error(lock.string() + ": " + std::strerror(errno));
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(lock.c_str());
      return Error(file.string() + ": " + why);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(lock.c_str(), file.c_str()) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(lock.c_str());
    return Error(file.string() + ": " + why);
  }
  return {};
}

// Puts back a small file of git's own: its old bytes, or no file.
Status restore_file(const fs::path& file, const std::optional<std::string>& bytes) {
  std::error_code ec;
  if (!bytes) {
    fs::remove(file, ec);
    if (ec) return Error(file.string() + ": " + ec.message());
    return {};
  }
  if (auto now = read_bytes(file); now && *now == *bytes) return {};
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << *bytes;
  out.close();
  if (!out) return Error(file.string() + " couldn't be written");
  return {};
}

// Above this many paths the whole checkout is compared instead.
constexpr size_t kPathsOnTheCommandLine = 1000;

// The tracked files among `paths` whose working copy differs from the index.
Result<std::set<std::string>> dirty_files(const fs::path& top, const std::vector<std::string>& paths) {
  GitCommand c = git_command(top);
  c.arg({"diff-files", "--name-only", "-z", "--"});
  if (paths.size() <= kPathsOnTheCommandLine) {
    if (paths.empty()) return std::set<std::string>();
    c.set_env("GIT_LITERAL_PATHSPECS", "1");
    c.args.insert(c.args.end(), paths.begin(), paths.end());
  }
  auto out = run_git(c);
  if (!out) return out.error();
  std::set<std::string> names;
  size_t i = 0;
  while (i < out->size()) {
    size_t nul = out->find('\0', i);
    if (nul == std::string::npos) nul = out->size();
    if (nul > i) names.insert(out->substr(i, nul - i));
    i = nul + 1;
  }
  return names;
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

std::string head_of(const fs::path& top) {
  GitCommand c = git_command(top);
  c.arg({"rev-parse", "-q", "--verify", "HEAD"});
  auto r = run_git(c);
  return r ? *r : std::string();
}

}  // namespace

Result<CheckoutBefore> note_checkout(const fs::path& top, const fs::path& git_dir, std::string head,
                                     std::vector<std::string> paths) {
  CheckoutBefore b;
  b.top = top;
  b.git_dir = git_dir;
  b.head = std::move(head);
  b.index = read_bytes(git_dir / "index");
  for (const char* f : kStateFiles) b.state_files.emplace_back(f, read_bytes(git_dir / f));
  auto dirty = dirty_files(top, paths);
  if (!dirty) return dirty.error();

  std::set<fs::path> new_dirs;
  for (auto& p : paths) {
    if (behind_link(top, p)) continue;
    if (dirty->count(p)) b.dirty.push_back(p);
    if (exists_here(top / p)) continue;
    b.absent.push_back(p);
    for (fs::path d = fs::path(p).parent_path(); !d.empty(); d = d.parent_path()) {
      std::error_code ec;
      if (fs::symlink_status(top / d, ec).type() == fs::file_type::directory) break;
      new_dirs.insert(top / d);
    }
  }
  b.new_dirs.assign(new_dirs.begin(), new_dirs.end());
  std::sort(b.new_dirs.begin(), b.new_dirs.end(), [](const fs::path& x, const fs::path& y) {
    return x.native().size() > y.native().size();
  });
  b.paths = std::move(paths);
  return b;
}

std::optional<std::string> put_back(const CheckoutBefore& b, const std::string& tip) {
  // A HEAD that moved means the merge commit was made after all (or someone
  // committed by hand meanwhile): nothing here is undone then.
  if (head_of(b.top) != b.head) return std::string("its HEAD moved while the merge ran");
  std::vector<std::string> trouble;

  // git's own abort first, for a merge that stopped half way with its
  // MERGE_HEAD, and only for the MERGE_HEAD that names this merge's commit.
  auto merge_head = read_bytes(b.git_dir / "MERGE_HEAD");
  if (merge_head && merge_head->rfind(tip, 0) == 0) {
    GitCommand abort = git_command(b.top);
    abort.arg({"merge", "--abort"});
    (void)run_git(abort);
  }

  std::error_code ec;
  struct stat st {};
  mode_t mode = ::stat((b.git_dir / "index").c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  auto index_now = read_bytes(b.git_dir / "index");
  if (b.index && index_now != b.index) {
    if (auto s = write_locked(b.git_dir / "index", *b.index, mode); !s) trouble.push_back(s.error().text);
  }
  for (const auto& [name, bytes] : b.state_files)
    if (auto s = restore_file(b.git_dir / name, bytes); !s) trouble.push_back(s.error().text);

  // Files the merge wrote where there were none, and the folders it made
  // for them; a folder that holds anything else stays.
  for (const auto& p : b.absent) {
    fs::path f = b.top / p;
    if (fs::symlink_status(f, ec).type() == fs::file_type::directory) continue;
    if (exists_here(f) && !fs::remove(f, ec) && ec) trouble.push_back(f.string() + ": " + ec.message());
  }
  for (const auto& d : b.new_dirs) {
    if (fs::symlink_status(d, ec).type() == fs::file_type::directory && fs::is_empty(d, ec)) fs::remove(d, ec);
  }

  // Tracked files that were as the index had them and no longer are: the
  // index's copy goes back.
  auto dirty = dirty_files(b.top, b.paths);
  if (!dirty) {
    trouble.push_back(dirty.error().text);
  } else {
    std::set<std::string> was(b.dirty.begin(), b.dirty.end());
    std::vector<std::string> changed;
    for (const auto& p : b.paths)
      if (dirty->count(p) && !was.count(p) && !behind_link(b.top, p)) changed.push_back(p);
    for (size_t i = 0; i < changed.size(); i += 500) {
      GitCommand c = git_command(b.top);
      c.arg({"checkout-index", "-f", "-q", "--"});
      for (size_t k = i; k < changed.size() && k < i + 500; ++k) c.args.push_back(changed[k]);
      if (auto r = run_git(c); !r) trouble.push_back(r.error().text);
    }
  }

  if (trouble.empty()) return std::nullopt;
  std::string all;
  for (size_t i = 0; i < trouble.size() && i < 3; ++i) all += (i ? "; " : "") + trouble[i];
  return all;
}

}  // namespace pelk
