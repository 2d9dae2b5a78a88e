// put_back (workspaces/merge_undo.h): undoing what a failed or cut merge left
// in the main checkout, and only that.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/uuid/detail/sha1.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/file_holders.h"
#include "base/process.h"
#include "base/random.h"
#include "base/text.h"
#include "workspaces/beneath.h"
#include "workspaces/merge_undo.h"

namespace pelk {
namespace fs = std::filesystem;

namespace {

// git's SHA-1 id of a blob holding `bytes`: the id the merge's result tree
// gives what it writes (a file's bytes, a link's target).
std::string blob_id(std::string_view bytes) {
  boost::uuids::detail::sha1 h;
  const std::string head = "blob " + std::to_string(bytes.size());
  h.process_bytes(head.data(), head.size() + 1);  // with its NUL
  h.process_bytes(bytes.data(), bytes.size());
  boost::uuids::detail::sha1::digest_type d;
  h.get_digest(d);
  std::string out;
  char hex[9];
  for (unsigned word : d) {
    std::snprintf(hex, sizeof hex, "%08x", word);
    out += hex;
  }
  return out;
}

// What stands at a path the merge writes.
enum class Holds {
  nothing,  // no file, no link
  before,   // what was there before the merge
  merged,   // what the merge writes there
  other,    // anything else: the commander's (or git's part-written file)
};

// True when `bytes` are the blob `merged` (an id of this journal's form);
// an unknown `merged` counts as a match ("" of a journal of an earlier
// engine, or kAnyMerged).
constexpr const char* kAnyMerged = "*";
bool is_merged(const std::string& merged, std::string_view bytes) {
  if (merged.empty() || merged == kAnyMerged) return true;
  return merged.size() == 40 && blob_id(bytes) == merged;
}

// What stands at `at`, for a path that held `kept` (with its copy) before the
// merge, or nothing (`kept` null), and to which the merge writes `merged`.
Holds holds(const Place& at, const KeptPath* kept, const fs::path& copy, const std::string& merged) {
  struct stat st {};
  if (!stat_at(at, st)) return Holds::nothing;
  if (S_ISLNK(st.st_mode)) {
    auto target = read_link_at(at);
    if (!target) return Holds::other;
    if (kept && kept->link && *kept->link == *target) return Holds::before;
    return merged != kMergeRemoves && is_merged(merged, *target) ? Holds::merged : Holds::other;
  }
  if (!S_ISREG(st.st_mode)) return Holds::other;
  auto bytes = read_at(at, &st);
  if (!bytes) return Holds::other;
  if (kept && !kept->link && (st.st_mode & 07777) == kept->mode && file_bytes(copy) == bytes) return Holds::before;
  return merged != kMergeRemoves && is_merged(merged, *bytes) ? Holds::merged : Holds::other;
}

bool unknown(const std::string& merged) { return merged.empty() || merged == kAnyMerged; }

std::string aside_name() { return ".pelk-put-back-" + random_token().substr(0, 12); }

// Moves what stands at `at` aside when it is the merge's (checked on what was
// moved, so that what is checked is what goes) and gives the place it went;
// none when nothing stood there or what stood there wasn't the merge's (put
// back at its name). `gone` tells the two apart.
Result<std::optional<Place>> take_if_merged(const Place& at, const KeptPath* kept, const fs::path& copy,
                                            const std::string& merged, bool& was_other) {
  was_other = false;
  Place aside{Fd(::fcntl(at.dir.get(), F_DUPFD_CLOEXEC, 0)), aside_name()};
  if (::renameat2(at.dir.get(), at.name.c_str(), aside.dir.get(), aside.name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == ENOENT) return std::optional<Place>();
    return Error(at.name + ": " + std::strerror(errno));
  }
  if (holds(aside, kept, copy, merged) == Holds::merged) return std::optional<Place>(std::move(aside));
  was_other = true;
  if (::renameat2(aside.dir.get(), aside.name.c_str(), at.dir.get(), at.name.c_str(), RENAME_NOREPLACE) != 0)
    return Error(at.name + " was changed while it was put back; what stood there is at " + aside.name);
  return std::optional<Place>();
}

// Writes the kept copy (or link) at `at` under a fresh name and renames it
// into place, never over anything that stands there.
Status write_kept(const Place& at, const KeptPath& k, const fs::path& copy) {
  const std::string tmp = aside_name();
  if (k.link) {
    if (::symlinkat(k.link->c_str(), at.dir.get(), tmp.c_str()) != 0)
      return Error(at.name + ": " + std::strerror(errno));
  } else {
    auto bytes = file_bytes(copy);
    if (!bytes) return Error("the copy of " + k.path + " couldn't be read");
    Fd out(::openat(at.dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok()) return Error(at.name + ": " + std::strerror(errno));
    bool ok = write_all(out.get(), *bytes) && ::fchmod(out.get(), k.mode) == 0;
    if (!ok) {
      std::string why = std::strerror(errno);
      ::unlinkat(at.dir.get(), tmp.c_str(), 0);
      return Error(at.name + ": " + why);
    }
  }
  if (::renameat2(at.dir.get(), tmp.c_str(), at.dir.get(), at.name.c_str(), RENAME_NOREPLACE) != 0) {
    std::string why = std::strerror(errno);
    ::unlinkat(at.dir.get(), tmp.c_str(), 0);
    return Error(at.name + ": " + why);
  }
  return {};
}

// Puts back one path the merge wrote that held `kept` (else nothing) before.
Status put_path_back(const Beneath& top, const std::string& rel, const KeptPath* kept, const fs::path& copy,
                     const std::string& merged) {
  auto at = top.place(rel);
  if (!at) {
    // A folder on the way is gone: the merge removed it with its last file
    // (made again for a kept one), or it is a link now (nothing there is the
    // merge's).
    if (!kept) return {};
    if (merged != kMergeRemoves && !unknown(merged)) return {};
    at = top.place(rel, true);
    if (!at) return Error(rel + ": " + at.error().text);
  }
  if (kept && holds(*at, kept, copy, merged) == Holds::before) return {};
  bool was_other = false;
  auto taken = take_if_merged(*at, kept, copy, merged, was_other);
  if (!taken) return taken.error();
  if (was_other) return {};  // the commander's: left as it stands
  // Nothing stands where a file was: git removes a file before it writes it
  // again (and runs the filters in between), so a file missing where the
  // merge writes one is put back too.
  Status s;
  if (kept) s = write_kept(*at, *kept, copy);
  if (*taken) {
    const Place& aside = **taken;
    struct stat st {};
    bool folder = stat_at(aside, st) && S_ISDIR(st.st_mode);
    if (s) ::unlinkat(aside.dir.get(), aside.name.c_str(), folder ? AT_REMOVEDIR : 0);
    else (void)::renameat2(aside.dir.get(), aside.name.c_str(), at->dir.get(), at->name.c_str(), RENAME_NOREPLACE);
  }
  return s;
}

// Removes the lock files left by the engine's own git of this merge, once
// that git has ended (put_back sees to it): only when no process has the
// file open.
Status clear_own_locks(const CheckoutBefore& b) {
  for (const auto& lock : merge_lock_files(b.into.git_dir, b.into.common, b.into.ref)) {
    if (!exists_here(lock)) continue;
    if (held_open(lock)) return Error(lock.string() + " is held by a process that still runs");
    std::error_code ec;
    fs::remove(lock, ec);
    if (ec) return Error(lock.string() + ": " + ec.message());
  }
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
  auto bytes = file_bytes(*copy);
  if (!bytes) return Error(copy->string() + " couldn't be read");
  if (file_bytes(at) == bytes) return {};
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

bool had_state_file(const CheckoutBefore& b, const char* name) {
  return std::find(b.state_files.begin(), b.state_files.end(), name) != b.state_files.end();
}

// True when git's merge files name this merge's commit and weren't there
// before it: git got past writing the merge's index.
bool merge_files_are_ours(const CheckoutBefore& b) {
  auto merge_head = file_bytes(b.into.git_dir / "MERGE_HEAD");
  return merge_head && std::string(trim(*merge_head)) == b.into.tip && !had_state_file(b, "MERGE_HEAD");
}

// git writes its merge files before the merge commit and clears them after
// it: a git cut in between leaves a merge that was made with files that say
// it is under way, and every later merge would be refused. Only files that
// name this merge's commit, and that weren't there before it, go.
void clear_merge_files_left(const CheckoutBefore& b) {
  if (!merge_files_are_ours(b)) return;
  for (const char* name : {"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE", "AUTO_MERGE"}) {
    if (had_state_file(b, name)) continue;
    std::error_code ec;
    fs::remove(b.into.git_dir / name, ec);
  }
}

// The index and git's merge files, when they are the merge's: the index
// that git wrote once its checkout was done (its merge files then name the
// merge's commit), and ORIG_HEAD as git writes it at the start. An index
// or a file the commander changed since stays.
void put_git_files_back(const CheckoutBefore& b, bool journal_knows, std::vector<std::string>& trouble) {
  const bool ours = merge_files_are_ours(b) || !journal_knows;
  auto restore = [&](const fs::path& at, const std::optional<fs::path>& copy) {
    if (auto s = restore_git_file(at, copy); !s) trouble.push_back(s.error().text);
  };
  if (ours) {
    std::optional<fs::path> index_copy;
    if (b.index) index_copy = b.journal / "index";
    restore(b.into.git_dir / "index", index_copy);
  }
  for (const char* name : kMergeStateFiles) {
    std::optional<fs::path> copy;
    if (had_state_file(b, name)) copy = b.journal / "state" / name;
    if (std::string_view(name) == "ORIG_HEAD" && journal_knows) {
      auto now = file_bytes(b.into.git_dir / name);
      if (!now || std::string(trim(*now)) != b.into.head) continue;
    } else if (!ours) {
      continue;
    }
    restore(b.into.git_dir / name, copy);
  }
}

}  // namespace

Status put_back(const CheckoutBefore& b, PutBackWhen when) {
  // The engine's git of this merge may outlive a kill of the engine and
  // still be writing: nothing is touched until it has ended.
  if (auto git = recorded_git(b.journal); git && still_runs(*git))
    return Error("the git that merged (pid " + std::to_string(git->pid) + ") still runs there");
  // A HEAD that moved means the merge commit was made after all (or the
  // commander committed meanwhile): nothing here is undone then.
  auto head = head_in_files(b.into.git_dir, b.into.common);
  if (!head) return Error("its HEAD couldn't be read");
  if (*head != b.into.head) {
    clear_merge_files_left(b);
    drop_journal(b);
    return Error("its HEAD moved while the merge ran");
  }
  if (auto s = clear_own_locks(b); !s) return s;

  std::error_code ec;
  // A copy of another size than noted was lost (a power cut): none is used.
  for (size_t i = 0; i < b.kept.size(); ++i)
    if (!b.kept[i].link && fs::file_size(kept_copy(b.journal, i), ec) != b.kept[i].size)
      return Error("the copy of " + b.kept[i].path + " kept before the merge is lost");

  Beneath top(b.into.top);
  if (!top.ok()) return Error(b.into.top.string() + ": " + std::strerror(errno));
  std::vector<std::string> trouble;
  // Right after its git, all that differs is the merge's: what git wrote as
  // the filters of the checkout gave it counts too.
  const bool right_after = when == PutBackWhen::right_after;
  auto merged_of = [&](const std::string& m) {
    return right_after && m != kMergeRemoves ? std::string(kAnyMerged) : m;
  };
  bool journal_knows = !right_after;
  // Files the merge wrote where there were none, and the folders it made
  // for them; a folder that holds anything else stays.
  for (const auto& a : b.absent) {
    journal_knows = journal_knows && !a.merged.empty();
    if (auto s = put_path_back(top, a.path, nullptr, {}, merged_of(a.merged)); !s) trouble.push_back(s.error().text);
  }
  for (const auto& d : b.new_dirs) {
    auto at = top.place(d);
    if (at) (void)::unlinkat(at->dir.get(), at->name.c_str(), AT_REMOVEDIR);  // only when empty
  }
  for (size_t i = 0; i < b.kept.size(); ++i) {
    journal_knows = journal_knows && !b.kept[i].merged.empty();
    if (auto s = put_path_back(top, b.kept[i].path, &b.kept[i], kept_copy(b.journal, i), merged_of(b.kept[i].merged));
        !s)
      trouble.push_back(s.error().text);
  }

  // The index and git's merge files last: until they are back, git still
  // sees the merge's index and the files it wrote as what it wrote.
  put_git_files_back(b, journal_knows, trouble);

  if (trouble.empty()) {
    drop_journal(b);
    return {};
  }
  std::string all;
  for (size_t i = 0; i < trouble.size() && i < 3; ++i) all += (i ? "; " : "") + trouble[i];
  return Error(all);
}

}  // namespace pelk
