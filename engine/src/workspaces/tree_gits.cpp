#include "workspaces/tree_gits.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/file_holders.h"
#include "workspaces/git_cut.h"
#include "workspaces/merge_journal.h"
#include "workspaces/merge_undo.h"
#include "workspaces/worktree.h"

namespace pelk {
namespace fs = std::filesystem;

namespace {

// How long a start or a close waits for a git an earlier engine ran there.
constexpr int64_t kOutlivingGitWaitMs = 10000;

// Set once at start, then only read.
fs::path& notes_dir() {
  static fs::path dir;
  return dir;
}

fs::path note_of(const fs::path& admin) {
  std::string key;
  size_t h = std::hash<std::string>{}(admin.lexically_normal().string());
  const char* digits = "0123456789abcdef";
  for (int i = 0; i < 16; ++i, h >>= 4) key.insert(key.begin(), digits[h & 15]);
  return notes_dir() / key;
}

// A note: "<engine pid> <start> <git pid> <start>\n", then the copy's git
// folder, the common git folder and its branch, each ended by a NUL.
struct Note {
  ProcessId engine, git;
  fs::path admin, common;
  std::string ref;
};

std::optional<Note> read_note(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  size_t nl = text.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  Note n;
  std::istringstream(text.substr(0, nl)) >> n.engine.pid >> n.engine.start >> n.git.pid >> n.git.start;
  std::vector<std::string> f;
  for (size_t i = nl + 1; i < text.size();) {
    size_t nul = text.find('\0', i);
    if (nul == std::string::npos) return std::nullopt;
    f.push_back(text.substr(i, nul - i));
    i = nul + 1;
  }
  if (f.size() != 3 || f[0].empty() || f[1].empty() || f[2].empty()) return std::nullopt;
  n.admin = f[0];
  n.common = f[1];
  n.ref = f[2];
  return n;
}

// Clears what the note's git left, once neither the engine nor the git it
// names runs; gives false while one does (the note stays).
bool clear_from(const fs::path& file) {
  auto note = read_note(file);
  std::error_code ec;
  if (!note) {
    fs::remove(file, ec);
    return true;
  }
  if (note->engine.pid == ::getpid() || still_runs(note->engine)) return false;
  if (note->git.pid > 0) {
    for (int64_t end = steady_ms() + kOutlivingGitWaitMs; still_runs(note->git) && steady_ms() < end &&
                                                           !git_run_refused();)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (still_runs(note->git)) return false;
  }
  for (const auto& lock : merge_lock_files(note->admin, note->common, note->ref)) {
    if (fs::symlink_status(lock, ec).type() != fs::file_type::regular) continue;
    // One that a process holds open is a live git's (the member's own).
    if (!held_open(lock)) fs::remove(lock, ec);
  }
  fs::remove(file, ec);
  return true;
}

}  // namespace

fs::path tree_git_notes(const fs::path& data_dir) { return data_dir / "tree-gits"; }

void recover_tree_locks(const fs::path& notes) {
  notes_dir() = notes;
  std::error_code ec;
  fs::create_directories(notes, ec);
  std::vector<fs::path> found;
  for (fs::directory_iterator it(notes, ec), end; !ec && it != end; it.increment(ec)) found.push_back(it->path());
  for (const auto& f : found) (void)clear_from(f);
}

void clear_left_tree_locks(const fs::path& mission, std::string_view name) {
  if (notes_dir().empty()) return;
  const fs::path file = note_of(worktree_admin_dir(mission, name).admin);
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return;
  (void)clear_from(file);
}

TreeGitNote::TreeGitNote(const fs::path& mission, std::string_view name) {
  if (notes_dir().empty()) return;
  const WorktreeDirs dirs = worktree_admin_dir(mission, name);
  file_ = note_of(dirs.admin);
  body_.append(dirs.admin.lexically_normal().string()).push_back('\0');
  body_.append(dirs.common.lexically_normal().string()).push_back('\0');
  body_.append("refs/heads/" + branch_name(name)).push_back('\0');
  write(0);
}

TreeGitNote::~TreeGitNote() {
  if (file_.empty()) return;
  std::error_code ec;
  fs::remove(file_, ec);
}

void TreeGitNote::watch(GitCommand& cmd) {
  if (file_.empty()) return;
  cmd.started = [this](pid_t pid) { write(pid); };
}

void TreeGitNote::write(pid_t git) const {
  auto me = process_id(::getpid());
  auto g = git > 0 ? process_id(git) : std::nullopt;
  std::ostringstream head;
  head << (me ? me->pid : 0) << " " << (me ? me->start : 0) << " " << (g ? g->pid : 0) << " " << (g ? g->start : 0)
       << "\n";
  fs::path tmp = file_;
  tmp += ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << head.str() << body_;
  }
  std::error_code ec;
  fs::rename(tmp, file_, ec);
}

}  // namespace pelk
