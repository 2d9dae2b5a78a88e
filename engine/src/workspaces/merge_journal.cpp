/*
 * Turns a CheckoutBefore into the NUL-separated manifest and parses it back, and keeps a journal's
 * side records: its folder name and the git process running the merge. write_manifest goes through
 * write_durably, so a manifest is there whole or not at all, and read_journal accepts one only
 * when it reaches "end" and names top, git folder and head. A process is known by pid plus start
 * time, so still_runs can tell the process from a later one given the same pid. remove_journal
 * drops the manifest before the folder.
 */
#include "workspaces/merge_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/process.h"
#include "base/process_tree.h"

namespace pelk {
namespace fs = std::filesystem;

namespace {

// The header of the manifest this engine writes; a journal of the first
// form (no "merged" field) is still read.
constexpr const char* kManifestHeader = "pelk merge journal 2";
// A manifest under this header has no merged field, so each "file", "link" and "absent" entry is
// one field shorter.
constexpr const char* kFirstHeader = "pelk merge journal 1";

// Writes `bytes` to `file` through a temporary beside it, synced, renamed
// into place, and the folder synced: the file is whole or as it was.
Status write_durably(const fs::path& file, const std::string& bytes) {
  // The temporary sits beside the file, so the rename stays on one filesystem.
  fs::path tmp = file;
  tmp += ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(tmp.string() + ": " + std::strerror(errno));
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  // close runs even after a failed write or fsync, and its own failure also counts.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    // errno is read before unlink can overwrite it.
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return Error(file.string() + ": " + why);
  }
  // Syncing the folder keeps the rename itself; a folder that can't be opened isn't an error.
  int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Every field ends in a NUL, so a path holding any other byte (a newline, a space) needs no
// escaping.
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

std::string manifest_of(const CheckoutBefore& b) {
  Fields f;
  // "engine" packs pid and start time into one field, split on the space when read back.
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
  // Four fields per entry: kind, path, the link target or "mode size", and the merged id; the n-th
  // kept entry pairs with files/n.
  for (const auto& k : b.kept) {
    f.add(k.link ? "link" : "file");
    f.add(k.path);
    f.add(k.link ? *k.link : std::to_string(k.mode) + " " + std::to_string(k.size));
    f.add(k.merged);
  }
  for (const auto& a : b.absent) {
    f.add("absent");
    f.add(a.path);
    f.add(a.merged);
  }
  for (const auto& d : b.new_dirs) {
    f.add("dir");
    f.add(d);
  }
  // read_journal treats a manifest without this field as not whole.
  f.add("end");
  return f.text();
}

}  // namespace

std::optional<std::string> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

fs::path journal_of(const fs::path& journals, const fs::path& top) {
  std::error_code ec;
  // Resolving the path lets two spellings of one checkout share a journal; when it fails, the path
  // as given is hashed.
  fs::path real = fs::weakly_canonical(top, ec);
  std::string key;
  size_t h = std::hash<std::string>{}((ec ? top : real).string());
  const char* digits = "0123456789abcdef";
  // Inserting each nibble at the front puts the lowest digit last: a hash ending in 0x2f gives a
  // key ending in "2f".
  for (int i = 0; i < 16; ++i, h >>= 4) key.insert(key.begin(), digits[h & 15]);
  return journals / key;
}

fs::path kept_copy(const fs::path& journal, size_t i) { return journal / "files" / std::to_string(i); }

Status write_manifest(const CheckoutBefore& b) { return write_durably(b.journal / "manifest", manifest_of(b)); }

std::optional<CheckoutBefore> read_journal(const fs::path& journal) {
  auto text = file_bytes(journal / "manifest");
  if (!text) return std::nullopt;
  const std::string header = std::string(kManifestHeader) + "\n", first = std::string(kFirstHeader) + "\n";
  // rfind(x, 0) == 0 is a prefix test.
  const bool merged_field = text->rfind(header, 0) == 0;
  if (!merged_field && text->rfind(first, 0) != 0) return std::nullopt;
  std::vector<std::string> f;
  // Both headers are the same length, so starting at header.size() skips either. Bytes after the
  // last NUL reject the manifest.
  for (size_t i = header.size(); i < text->size();) {
    size_t nul = text->find('\0', i);
    if (nul == std::string::npos) return std::nullopt;
    f.push_back(text->substr(i, nul - i));
    i = nul + 1;
  }
  CheckoutBefore b;
  b.journal = journal;
  bool whole = false;
  const size_t extra = merged_field ? 1 : 0;
  for (size_t i = 0; i < f.size();) {
    const std::string& key = f[i];
    // take(n) holds when field i+n exists: a "file" under header 2 needs i+1 through i+3.
    auto take = [&](size_t n) { return i + n < f.size(); };
    if (key == "end") {
      whole = true;
      break;
    }
    if (key == "link" || key == "file") {
      if (!take(2 + extra)) return std::nullopt;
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
      if (merged_field) k.merged = f[i + 3];
      b.kept.push_back(std::move(k));
      i += 3 + extra;
      continue;
    }
    if (key == "absent") {
      if (!take(1 + extra)) return std::nullopt;
      b.absent.push_back({f[i + 1], merged_field ? f[i + 2] : std::string()});
      i += 2 + extra;
      continue;
    }
    // An unknown key is skipped as a key and a value.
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
    else if (key == "dir") b.new_dirs.push_back(v);
    else if (key == "engine") std::istringstream(v) >> b.engine_pid >> b.engine_start;
    i += 2;
  }
  if (!whole || b.into.top.empty() || b.into.git_dir.empty() || b.into.head.empty()) return std::nullopt;
  return b;
}

std::optional<ProcessId> process_id(pid_t pid) {
  ProcessEntry e;
  if (!read_process(pid, e)) return std::nullopt;
  return ProcessId{pid, e.start_time};
}

bool still_runs(const ProcessId& p) {
  ProcessEntry e;
  // A pid of 0 or less never counts as running.
  return p.pid > 0 && read_process(p.pid, e) && e.alive() && e.start_time == p.start;
}

// A reader sees the old record or the new one, never a part-written line.
void write_git_record(const fs::path& journal, const ProcessId& git) {
  const fs::path file = journal / "git";
  fs::path tmp = file;
  tmp += ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << git.pid << " " << git.start << "\n";
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
}

std::optional<ProcessId> recorded_git(const fs::path& journal) {
  auto text = file_bytes(journal / "git");
  if (!text) return std::nullopt;
  ProcessId p;
  // A record that doesn't parse leaves pid 0, which still_runs treats as not running.
  std::istringstream(*text) >> p.pid >> p.start;
  return p;
}

void remove_journal(const fs::path& journal) {
  std::error_code ec;
  // Once the manifest is gone, read_journal no longer finds the journal, even if remove_all stops
  // partway.
  fs::remove(journal / "manifest", ec);
  fs::remove_all(journal, ec);
}

}  // namespace pelk
