#include "update/release_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/text_file.h"
#include "update/staging.h"

namespace fs = std::filesystem;

namespace pelk::update {
namespace {

constexpr char kJournal[] = ".pelk-update.json";
// Written into the old-entries folder before it takes the place beside the program,
// so that a folder of that name is known for an update's, journal or not.
constexpr char kMarker[] = ".pelk-made-by-update";
constexpr char kMarkerText[] = "An update of PELK set these files aside; PELK removes this folder.\n";
constexpr char kAside[] = ".pelk-aside";      // old entries moved aside where names can't be exchanged
constexpr char kDropped[] = ".pelk-dropped";  // new entries moved out by an undo there
constexpr char kProgram[] = "pelk_desktop";

// One entry of the release: its name and the identity of the new entry.
struct Entry {
  std::string name;
  uint64_t dev = 0, ino = 0;
  bool had_old = false;  // the folder held an entry of that name before
};

struct Journal {
  std::string phase;  // "swapping", then "trial" once every entry is in
  int starts = 0;     // starts of the new release so far
  std::vector<Entry> entries;
};

std::optional<std::pair<uint64_t, uint64_t>> identity(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(uint64_t(st.st_dev), uint64_t(st.st_ino));
}

bool exists_here(const fs::path& p) { return identity(p).has_value(); }

bool is_new(const fs::path& p, const Entry& e) {
  auto id = identity(p);
  return id && id->first == e.dev && id->second == e.ino;
}

Json journal_json(const Journal& j) {
  Json entries = Json::array();
  for (const Entry& e : j.entries)
    entries.push_back({{"dev", e.dev}, {"had_old", e.had_old}, {"ino", e.ino}, {"name", e.name}});
  return {{"entries", entries}, {"phase", j.phase}, {"starts", j.starts}};
}

std::optional<Journal> read_journal(const fs::path& dir) {
  auto text = read_text_file(dir / kJournal);
  if (!text) return std::nullopt;
  auto json = parse_json(*text);
  if (!json || !json->is_object()) return std::nullopt;
  try {
    Journal j;
    j.phase = json->at("phase").get<std::string>();
    j.starts = json->at("starts").get<int>();
    for (const Json& e : json->at("entries"))
      j.entries.push_back({e.at("name").get<std::string>(), e.at("dev").get<uint64_t>(), e.at("ino").get<uint64_t>(),
                           e.at("had_old").get<bool>()});
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Writes the journal into `dir` in one rename, so it is read whole or not at all.
bool write_journal(const fs::path& dir, const Journal& j) {
  fs::path tmp = dir / (std::string(kJournal) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, dump_json(journal_json(j))) && ::fsync(fd) == 0;
  ::close(fd);
  return ok && ::rename(tmp.c_str(), (dir / kJournal).c_str()) == 0;
}

std::atomic<bool> no_exchange{false};

// Writes the marker into `dir` (the update's folder, before it is put in place).
bool write_marker(const fs::path& dir) {
  int fd = ::open((dir / kMarker).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, kMarkerText) && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// True when the folder `dir` is the old entries of an update: it carries the
// marker, or a journal (as an update of an older build left it).
bool made_by_update(const fs::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (::lstat((dir / kMarker).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  return read_journal(dir).has_value();
}

// Removes an update's old-entries folder: first it leaves its place in one
// rename (from here on the new release stands, or the old one, after an undo),
// then it goes as staging does, so a crash half-way leaves only a staging
// folder for the next start to remove.
void discard_old_entries(const fs::path& old_dir, const fs::path& app_dir) {
  fs::path away = staging_folder(app_dir);
  if (::rename(old_dir.c_str(), away.c_str()) == 0) {
    remove_tree(away);
    return;
  }
  // Can't move it: it stays marked (an older build's folder has no marker yet),
  // without its journal, and the next start removes it.
  write_marker(old_dir);
  std::error_code ec;
  fs::remove(old_dir / kJournal, ec);
}

// Exchanges the two names in one step; -1 with errno set when it can't.
int exchange_names(const fs::path& a, const fs::path& b) {
  if (no_exchange.load()) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

bool exchange_supported(int err) { return err != EINVAL && err != ENOSYS && err != ENOTSUP; }

// Puts the new entry `from` (in the old-entries folder) in place of `to`, whose
// old entry goes into the folder: an exchange of the two names where the file
// system has it; else a file is replaced in one rename after a hard link keeps
// the old one aside, and a folder is moved aside first.
Status swap_entry(const fs::path& old_dir, const fs::path& app_dir, const Entry& e) {
  fs::path from = old_dir / e.name, to = app_dir / e.name;
  auto failed = [&] { return Error("The program's " + e.name + " couldn't be replaced: " + std::strerror(errno) + "."); };
  if (!e.had_old) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (exchange_supported(errno) || ::rename(from.c_str(), to.c_str()) != 0) return failed();
    return {};
  }
  if (exchange_names(from, to) == 0) return {};
  if (exchange_supported(errno)) return failed();
  std::error_code ec;
  fs::create_directory(old_dir / kAside, ec);
  fs::path aside = old_dir / kAside / e.name;
  bool folder = fs::is_directory(fs::symlink_status(to, ec));
  if (folder ? ::rename(to.c_str(), aside.c_str()) != 0 : ::link(to.c_str(), aside.c_str()) != 0) return failed();
  if (::rename(from.c_str(), to.c_str()) != 0) return failed();
  return {};
}

// Puts the old entry back from wherever the swap left it; safe to repeat
// after a crash at any point of a swap or of an earlier undo.
Status unswap_entry(const fs::path& old_dir, const fs::path& app_dir, const Entry& e) {
  fs::path to = app_dir / e.name;
  fs::path aside = old_dir / kAside / e.name;
  fs::path old = exists_here(aside) && !is_new(aside, e) ? aside : old_dir / e.name;
  bool old_there = e.had_old && exists_here(old) && !is_new(old, e);
  auto failed = [&] { return Error("The old " + e.name + " couldn't be put back: " + std::strerror(errno) + "."); };
  if (!exists_here(to)) {
    if (old_there && ::rename(old.c_str(), to.c_str()) != 0) return failed();
    return {};
  }
  if (!is_new(to, e)) return {};  // the old entry (or one the release didn't hold) is in place
  std::error_code ec;
  fs::create_directory(old_dir / kDropped, ec);
  fs::path dropped = old_dir / kDropped / e.name;
  if (!old_there) return ::rename(to.c_str(), dropped.c_str()) == 0 ? Status{} : failed();
  if (exchange_names(old, to) == 0) return {};
  if (exchange_supported(errno)) return failed();
  if (fs::is_directory(fs::symlink_status(to, ec)) && ::rename(to.c_str(), dropped.c_str()) != 0) return failed();
  return ::rename(old.c_str(), to.c_str()) == 0 ? Status{} : failed();
}

// Undoes every entry, the program first, then drops the journal and the folder.
Status undo(const fs::path& old_dir, const fs::path& app_dir, const Journal& j) {
  std::vector<Entry> entries = j.entries;
  std::reverse(entries.begin(), entries.end());
  for (const Entry& e : entries) {
    if (auto s = unswap_entry(old_dir, app_dir, e); !s) return s;
  }
  discard_old_entries(old_dir, app_dir);
  return {};
}

Settled settle_old_entries(const fs::path& app_dir) {
  Settled s;
  fs::path old_dir = old_entries_folder(app_dir);
  if (!exists_here(old_dir)) return s;
  auto j = read_journal(old_dir);
  if (!j) {
    if (made_by_update(old_dir)) {
      discard_old_entries(old_dir, app_dir);  // a settled update's leftovers
    } else {
      s.kept = old_dir.string() + " wasn't made by an update, so it was left alone.";
    }
    return s;
  }
  if (j->phase == "trial" && j->starts == 0) {
    j->starts = 1;
    s.on_trial = write_journal(old_dir, *j);
    return s;
  }
  s.rolled_back = true;
  s.message = j->phase == "trial" ? "The new version didn't start, so the old one was put back."
                                  : "The update was cut short, so the old version was kept.";
  if (auto back = undo(old_dir, app_dir, *j); !back) s.message += " " + back.error().text;
  return s;
}

}  // namespace

fs::path sibling(const fs::path& dir, const std::string& suffix) {
  fs::path d = dir;
  if (!d.has_filename()) d = d.parent_path();
  return d.parent_path() / (d.filename().string() + suffix);
}

fs::path old_entries_folder(const fs::path& app_dir) { return sibling(app_dir, ".old"); }

Status swap_possible(const fs::path& app_dir) {
  fs::path old_dir = old_entries_folder(app_dir);
  if (!exists_here(old_dir)) return {};
  if (read_journal(old_dir)) return Error("The last update hasn't settled yet; try again once PELK has restarted.");
  if (!made_by_update(old_dir))
    return Error("The update needs the name " + old_dir.string() +
                 ", which something else beside the program has; move that away, then try again.");
  return {};
}

Status swap_in_release(const fs::path& staging, const fs::path& app_dir,
                       const std::function<void(const std::string&)>& after_swap) {
  std::error_code ec;
  fs::path old_dir = old_entries_folder(app_dir);
  auto fail = [&](std::string why) -> Status {
    remove_tree(staging);
    return Error(std::move(why));
  };
  if (auto possible = swap_possible(app_dir); !possible) return fail(possible.error().text);
  if (exists_here(old_dir)) discard_old_entries(old_dir, app_dir);  // what an earlier update left behind
  Journal j;
  j.phase = "swapping";
  for (const auto& item : fs::directory_iterator(staging, ec)) {
    std::string name = item.path().filename().string();
    if (name.rfind(".pelk-", 0) == 0) return fail("The update holds a file it may not hold: " + name + ".");
    auto id = identity(item.path());
    if (!id) return fail("The update couldn't be read.");
    j.entries.push_back({name, id->first, id->second, exists_here(app_dir / name)});
  }
  if (ec) return fail("The update couldn't be read.");
  // The program goes in last: until then a crash leaves the old program to settle it.
  std::sort(j.entries.begin(), j.entries.end(), [](const Entry& a, const Entry& b) {
    return std::make_pair(a.name == kProgram, a.name) < std::make_pair(b.name == kProgram, b.name);
  });
  if (!write_marker(staging) || !write_journal(staging, j))
    return fail("The update couldn't be written next to the program.");
  if (::rename(staging.c_str(), old_dir.c_str()) != 0) return fail("The update couldn't be written next to the program.");
  for (const Entry& e : j.entries) {
    if (auto s = swap_entry(old_dir, app_dir, e); !s) {
      auto back = undo(old_dir, app_dir, j);
      return back ? s : Error(s.error().text + " " + back.error().text);
    }
    if (after_swap) after_swap(e.name);
  }
  j.phase = "trial";
  if (!write_journal(old_dir, j)) {
    auto back = undo(old_dir, app_dir, j);
    return Error("The update couldn't be recorded." + (back ? "" : " " + back.error().text));
  }
  return {};
}

Status roll_back_release(const fs::path& app_dir) {
  fs::path old_dir = old_entries_folder(app_dir);
  auto j = read_journal(old_dir);
  if (!j) return Error("The old version couldn't be put back: its files are gone.");
  return undo(old_dir, app_dir, *j);
}

void remove_old_release(const fs::path& app_dir) {
  fs::path old_dir = old_entries_folder(app_dir);
  if (made_by_update(old_dir)) discard_old_entries(old_dir, app_dir);
}

Settled settle_release(const fs::path& app_dir) {
  Settled s = settle_old_entries(app_dir);
  remove_update_leftovers(app_dir);  // after a crash, or a kill, while installing or removing
  return s;
}

void pretend_no_name_exchange(bool on) { no_exchange = on; }

bool runs_program(const fs::path& program) {
  struct stat self, file;
  return ::stat("/proc/self/exe", &self) == 0 && ::stat(program.c_str(), &file) == 0 && self.st_dev == file.st_dev &&
         self.st_ino == file.st_ino;
}

}  // namespace pelk::update
