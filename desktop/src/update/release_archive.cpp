/*
 * Inspects a release tarball through tar's own verbose listing before extracting it.
 * unpack_release runs tar --list under the C locale, and parse_listing turns each line into an
 * ArchiveEntry through parse_line and unquote. check_release_entries then refuses anything but
 * plain files, folders and links that stay inside, and only after that does tar run again to
 * extract. The checks work on names split into parts by inside_parts and joined back by joined, so
 * "a//./b" and "a/b" count as one name, and the unpacked total is compared with unpacked_cap of
 * the archive's size.
 */
#include "update/release_archive.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>

#include "base/process.h"

namespace fs = std::filesystem;

namespace pelk::update {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kCapFactor = 16;
constexpr uint64_t kCapFloor = 64 * kMiB;
constexpr uint64_t kCapCeiling = 1024 * kMiB;
// Each tar run, listing or extracting, may take up to two minutes.
constexpr int kTarTimeoutMs = 120000;
constexpr const char* kUnreadable = "The update archive couldn't be read.";

// Reads the C-quoted text that starts at `s[at]`; `at` ends past its closing quote.
std::optional<std::string> unquote(std::string_view s, size_t& at) {
  // The escapes are those of --quoting-style=c: seven letters, backslash, both quotes, '?' and
  // octal; any other escape, or text ending before the closing quote, gives none.
  if (at >= s.size() || s[at] != '"') return std::nullopt;
  std::string out;
  for (++at; at < s.size(); ++at) {
    char c = s[at];
    if (c == '"') {
      ++at;
      return out;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++at >= s.size()) return std::nullopt;
    c = s[at];
    static constexpr std::string_view kLetters = "abfnrtv", kCodes = "\a\b\f\n\r\t\v";
    if (auto k = kLetters.find(c); k != std::string_view::npos) {
      out.push_back(kCodes[k]);
    } else if (c == '\\' || c == '"' || c == '\'' || c == '?') {
      out.push_back(c);
    } else if (c >= '0' && c <= '7') {
      int value = 0;
      // Reads up to three octal digits, so "\0123" gives byte 10 followed by '3'; at moves back
      // one because the outer loop advances it again.
      for (int n = 0; n < 3 && at < s.size() && s[at] >= '0' && s[at] <= '7'; ++n, ++at)
        value = value * 8 + (s[at] - '0');
      --at;
      out.push_back(static_cast<char>(value));
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> decimal(std::string_view s) {
  // Nineteen digits stay below 10^19, which fits in 64 bits, so the sum can't overflow.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::optional<ArchiveEntry> parse_line(std::string_view line) {
  // Everything before the first quote is space-separated fields: the mode, the numeric owner and
  // group, then the size; later fields aren't read.
  size_t at = line.find('"');
  if (at == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view head = line.substr(0, at);
  for (size_t i = 0; i < head.size();) {
    size_t j = head.find(' ', i);
    if (j == std::string_view::npos) j = head.size();
    if (j > i) fields.push_back(head.substr(i, j - i));
    i = j + 1;
  }
  if (fields.size() < 3 || fields[0].empty()) return std::nullopt;
  ArchiveEntry e;
  e.mode = std::string(fields[0]);
  // The mode's first character gives the kind, and only a regular file's size is parsed.
  e.type = e.mode[0];
  if (e.type == '-') {
    auto size = decimal(fields[2]);
    if (!size) return std::nullopt;
    e.size = *size;
  }
  auto name = unquote(line, at);
  if (!name) return std::nullopt;
  e.name = std::move(*name);
  std::string_view rest = line.substr(at);
  // After the name, a symbolic link needs " -> " and a hard link " link to " before a quoted
  // target; other kinds need nothing, and the line must end right after.
  std::string_view joint = e.type == 'l' ? " -> " : e.type == 'h' ? " link to " : "";
  if (rest.substr(0, joint.size()) != joint) return std::nullopt;
  if (!joint.empty()) {
    at += joint.size();
    auto link = unquote(line, at);
    if (!link) return std::nullopt;
    e.link = std::move(*link);
  }
  if (at != line.size()) return std::nullopt;
  return e;
}

// The parts of a name inside the release, without "." and empty parts; none
// for an absolute name or one with a "..".
std::optional<std::vector<std::string>> inside_parts(std::string_view name) {
  // "a/./b//c" gives a, b, c; "." and "./" give no parts at all.
  if (name.empty() || name[0] == '/') return std::nullopt;
  std::vector<std::string> parts;
  for (size_t i = 0; i <= name.size();) {
    size_t j = std::min(name.find('/', i), name.size());
    std::string_view part = name.substr(i, j - i);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
  return parts;
}

// Joins the first n parts with '/': n = 2 over a, b, c gives "a/b".
std::string joined(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// A name as the page can show it: control characters become "?".
std::string shown(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// Null for the four kinds a release may hold; otherwise a phrase for the error sentence.
const char* forbidden_kind(char type) {
  switch (type) {
    case '-':
    case 'd':
    case 'l':
    case 'h':
      return nullptr;
    case 'c':
    case 'b':
      return "a device file";
    case 'p':
      return "a FIFO";
    case 's':
      return "a socket";
    default:
      return "an entry of an unknown kind";
  }
}

// True when the link at `parts` points to a place inside the release without
// passing through another link of it (`links`).
bool link_stays_inside(const std::vector<std::string>& parts, std::string_view target,
                       const std::map<std::string, std::string>& links) {
  if (target.empty() || target[0] == '/') return false;
  // Starts from the link's folder; parts is never empty here, since an empty name is refused for
  // anything but a folder.
  std::vector<std::string> at(parts.begin(), parts.end() - 1);
  for (size_t i = 0; i <= target.size();) {
    size_t j = std::min(target.find('/', i), target.size());
    std::string_view part = target.substr(i, j - i);
    bool last = j >= target.size();
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." above the release's top leaves it.
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.emplace_back(part);
    // An intermediate part that is itself a link of the release fails, since where it leads isn't
    // followed; the last part may be a link. For "a/b" pointing to "../c" the walk goes to a, up,
    // then to c, and passes.
    if (!last && links.count(joined(at, at.size()))) return false;
  }
  return true;
}

// Rounds to the nearest MiB: 1.5 MiB shows as "2 MB".
std::string megabytes(uint64_t bytes) { return std::to_string((bytes + kMiB / 2) / kMiB) + " MB"; }

}  // namespace

Result<std::vector<ArchiveEntry>> parse_listing(std::string_view text) {
  std::vector<ArchiveEntry> entries;
  for (size_t i = 0; i < text.size();) {
    size_t j = std::min(text.find('\n', i), text.size());
    std::string_view line = text.substr(i, j - i);
    i = j + 1;
    // Blank lines are skipped, but any one line that doesn't parse fails the whole listing.
    if (line.empty()) continue;
    auto e = parse_line(line);
    if (!e) return Error(kUnreadable);
    entries.push_back(std::move(*e));
  }
  return entries;
}

uint64_t unpacked_cap(uint64_t archive_bytes) {
  // Tests before multiplying so the product can't overflow: above 64 MiB the cap is 1 GiB
  // outright. 2 MiB gives 32 MiB, raised to 64 MiB; 10 MiB gives 160 MiB.
  uint64_t scaled = archive_bytes > kCapCeiling / kCapFactor ? kCapCeiling : archive_bytes * kCapFactor;
  return std::clamp(scaled, kCapFloor, kCapCeiling);
}

Status check_release_entries(const std::vector<ArchiveEntry>& entries, uint64_t cap) {
  std::set<std::string> names, files;
  std::map<std::string, std::string> links;  // the symbolic links, by their parts joined, to their names
  std::vector<std::vector<std::string>> parts_of;
  uint64_t total = 0;
  for (const ArchiveEntry& e : entries) {
    std::string name = shown(e.name);
    if (const char* kind = forbidden_kind(e.type))
      return Error("The update holds " + name + ", " + kind + ", which a release may not hold.");
    auto parts = inside_parts(e.name);
    // Only a folder may have no parts, as a "./" entry has.
    if (!parts || (parts->empty() && e.type != 'd'))
      return Error("The update holds " + name + ", whose name leads outside it.");
    std::string key = joined(*parts, parts->size());
    // The empty key of "./" entries may repeat; any other name seen twice, however spelt, is
    // refused.
    if (!names.insert(key).second && !key.empty()) return Error("The update holds " + name + " twice.");
    // Place 3 is the owner's execute place and 6 the group's; an 's' or 'S' there marks
    // set-user-ID or set-group-ID.
    if (e.type == '-' && e.mode.size() >= 7 && (std::toupper(e.mode[3]) == 'S' || std::toupper(e.mode[6]) == 'S'))
      return Error("The update holds " + name + ", which would run with the rights of its owner or group.");
    if (e.type == '-') {
      // Saturates at UINT64_MAX instead of wrapping, so an overflowing total still exceeds any
      // cap.
      total = total > UINT64_MAX - e.size ? UINT64_MAX : total + e.size;
      files.insert(key);
    } else if (e.type == 'h') {
      // A hard link must point to a regular file or hard link listed before it; it then counts as
      // a file for later hard links and adds nothing to the total.
      auto target = inside_parts(e.link);
      if (!target || !files.count(joined(*target, target->size())))
        return Error("The update holds the link " + name + ", whose target isn't a file in it.");
      files.insert(key);
    } else if (e.type == 'l') {
      links.emplace(key, e.name);
    }
    parts_of.push_back(std::move(*parts));
  }
  // This second pass needs every symbolic link known, since a link may be listed after entries
  // that lie behind it.
  for (size_t k = 0; k < entries.size(); ++k) {
    const auto& parts = parts_of[k];
    std::string name = shown(entries[k].name);
    // Every proper prefix of the name is checked, so "l/x" is refused when "l" is a link; the full
    // name itself may be one.
    for (size_t n = 1; n < parts.size(); ++n) {
      if (auto link = links.find(joined(parts, n)); link != links.end())
        return Error("The update holds " + name + ", which lies behind the link " + shown(link->second) + ".");
    }
    if (entries[k].type == 'l' && !link_stays_inside(parts, entries[k].link, links))
      return Error("The update holds the link " + name + ", which points outside it.");
  }
  if (total > cap)
    return Error("The update would take " + megabytes(total) + " unpacked, more than the " + megabytes(cap) +
                 " allowed.");
  return {};
}

Status unpack_release(const fs::path& tarball, const fs::path& into, uint64_t archive_bytes) {
  auto env = environment_map();
  env.insert_or_assign("LC_ALL", std::string(1, 'C'));  // the listing's form, whatever the user's language
  SpawnOptions tar;
  tar.env = environment_list(env);
  tar.die_with_parent = true;  // an update cut short leaves no tar running
  tar.argv = {"tar", "--list", "--verbose", "--numeric-owner", "--quoting-style=c", "-zf", tarball.string()};
  // A failed start, a timeout and a non-zero exit all give the same unreadable error; only the
  // captured output is parsed.
  auto listed = run_process(tar, {}, kTarTimeoutMs);
  if (!listed || listed->timed_out || listed->status.code != 0) return Error(kUnreadable);
  auto entries = parse_listing(listed->out);
  if (!entries) return entries.error();
  if (auto ok = check_release_entries(*entries, unpacked_cap(archive_bytes)); !ok) return ok;
  // Extraction reuses the same environment and options; --no-same-owner leaves the files owned by
  // the user running tar.
  tar.argv = {"tar", "-xzf", tarball.string(), "-C", into.string(), "--no-same-owner"};
  auto out = run_process(tar, {}, kTarTimeoutMs);
  if (!out || out->timed_out || out->status.code != 0) return Error("The update archive couldn't be unpacked.");
  return {};
}

}  // namespace pelk::update
