#include "server/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "server/content_type.h"
#include "server/url.h"

namespace pelk {

namespace fs = std::filesystem;

namespace {

// "Wed, 16 Dec 2026 05:41:19 GMT" for a point in time.
std::string http_date(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<time_t> parse_http_date(const std::string& s) {
  struct tm tm = {};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

// The canonical form of `p` when it lies inside `root` (itself canonical).
std::optional<fs::path> inside(const fs::path& root, const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  auto r = root.begin();
  auto i = c.begin();
  for (; r != root.end(); ++r, ++i) {
    if (i == c.end() || *i != *r) return std::nullopt;
  }
  return c;
}

// The relative file path for a decoded request path; none when a part of it
// would step out of the folder or cannot name a file here.
std::optional<fs::path> relative_path(const std::string& decoded) {
  fs::path rel;
  size_t i = 0;
  while (i <= decoded.size()) {
    size_t j = decoded.find('/', i);
    if (j == std::string::npos) j = decoded.size();
    std::string part = decoded.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find('\\') != std::string::npos || part.find('\0') != std::string::npos)
      return std::nullopt;
    rel /= part;
  }
  return rel;
}

struct ByteRange {
  uint64_t first;
  uint64_t last;  // inclusive
};

// A single "bytes=a-b", "bytes=a-" or "bytes=-n". `ok` false means ignore the header;
// `unsatisfiable` means answer 416.
struct RangeChoice {
  bool ok = false;
  bool unsatisfiable = false;
  ByteRange r{0, 0};
};

bool parse_u64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

RangeChoice choose_range(const std::string& header, uint64_t size) {
  RangeChoice c;
  std::string_view h = header;
  if (h.substr(0, 6) != "bytes=") return c;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return c;  // several ranges: send the whole file
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return c;
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  uint64_t first = 0, last = 0;
  if (a.empty()) {
    if (!parse_u64(b, last)) return c;
    c.ok = true;
    if (last == 0 || size == 0) {
      c.unsatisfiable = true;
      return c;
    }
    uint64_t n = last < size ? last : size;
    c.r = {size - n, size - 1};
    return c;
  }
  if (!parse_u64(a, first)) return c;
  if (b.empty()) {
    last = size ? size - 1 : 0;
  } else {
    if (!parse_u64(b, last) || last < first) return c;
    if (last >= size) last = size ? size - 1 : 0;
  }
  c.ok = true;
  if (first >= size) {
    c.unsatisfiable = true;
    return c;
  }
  c.r = {first, last};
  return c;
}

// What identifies a file's content as it was found.
struct Identity {
  uint64_t device, inode, size;
  int64_t mtime_ns;
};

Identity identity_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

StaticReply not_found() { return {404, {}, {}}; }

StaticReply serve_file(const fs::path& file, const StaticRequest& req) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return not_found();
  uint64_t size = static_cast<uint64_t>(st.st_size);
  time_t mtime = st.st_mtime;
  StaticReply rep;
  std::string type = content_type_for(file);
  bool page = type.rfind("text/html", 0) == 0;
  rep.headers = {{"Content-Type", std::move(type)},
                 {"Last-Modified", http_date(mtime)},
                 {"Accept-Ranges", "bytes"}};
  // A page is opened at an address that carries the engine token: no cache
  // may keep it, nor the page.
  if (page) rep.headers.push_back({"Cache-Control", "no-store"});
  if (req.if_unmodified_since) {
    auto t = parse_http_date(*req.if_unmodified_since);
    if (t && mtime > *t) return {412, {}, {}};
  }
  if (req.if_modified_since) {
    auto t = parse_http_date(*req.if_modified_since);
    if (t && mtime <= *t) {
      rep.status = 304;
      rep.headers.erase(rep.headers.begin());  // no Content-Type without a body
      return rep;
    }
  }
  ByteRange r{0, size ? size - 1 : 0};
  uint64_t length = size;
  if (req.range) {
    RangeChoice c = choose_range(*req.range, size);
    if (c.ok && c.unsatisfiable) return {416, {{"Content-Range", "bytes */" + std::to_string(size)}}, {}};
    if (c.ok) {
      r = c.r;
      length = r.last - r.first + 1;
      rep.status = 206;
      rep.headers.push_back({"Content-Range", "bytes " + std::to_string(r.first) + "-" +
                                                  std::to_string(r.last) + "/" + std::to_string(size)});
    }
  }
  rep.headers.push_back({"Content-Length", std::to_string(length)});
  if (!req.head && length > 0) {
    Identity id = identity_of(st);
    rep.file = FileSlice{file, r.first, length, id.device, id.inode, id.size, id.mtime_ns};
  }
  return rep;
}

// The location of a folder's own path with "/" added: one "/" between names
// and at the start, so that it never reads as a link to another host.
std::string folder_location(const StaticRequest& req) {
  std::string location;
  size_t i = 0;
  while (i < req.raw_path.size()) {
    size_t j = std::min(req.raw_path.find('/', i), req.raw_path.size());
    std::string_view part = std::string_view(req.raw_path).substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    location += '/';
    location.append(part);
  }
  location += "/";
  if (!req.raw_query.empty()) location += "?" + req.raw_query;
  return location;
}

// The folder's index.html for paths that name no file.
StaticReply fallback(const fs::path& root, const StaticRequest& req) {
  auto index = inside(root, root / "index.html");
  if (!index) return not_found();  // serve_file answers 404 for anything but a file
  return serve_file(*index, req);
}

}  // namespace

StaticReply serve_static(const fs::path& ui_dir, const StaticRequest& req) {
  std::error_code ec;
  fs::path root = fs::canonical(fs::absolute(ui_dir, ec), ec);
  if (ec) return not_found();
  auto decoded = percent_decode(req.raw_path);
  if (!decoded) return fallback(root, req);
  auto rel = relative_path(*decoded);
  if (!rel) return fallback(root, req);
  auto target = inside(root, root / *rel);
  if (!target) return fallback(root, req);
  if (fs::is_directory(*target, ec)) {
    if (req.raw_path.empty() || req.raw_path.back() != '/') return {307, {{"Location", folder_location(req)}}, {}};
    auto index = inside(root, *target / "index.html");
    if (!index || !fs::is_regular_file(*index, ec)) return fallback(root, req);
    return serve_file(*index, req);
  }
  if (!fs::is_regular_file(*target, ec)) return fallback(root, req);
  return serve_file(*target, req);
}

bool read_piece(const FileSlice& slice, uint64_t offset, size_t max, std::string& out) {
  out.clear();
  if (offset >= slice.length) return true;
  // Not blocking: the path may have become a FIFO since it was chosen, and
  // opening one waits for a writer. Reads of a regular file are unchanged.
  int fd = ::open(slice.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool same = false;
  if (::fstat(fd, &st) == 0) {
    Identity now = identity_of(st);
    same = now.device == slice.device && now.inode == slice.inode && now.size == slice.size &&
           now.mtime_ns == slice.mtime_ns;
  }
  size_t n = static_cast<size_t>(std::min<uint64_t>(max, slice.length - offset));
  out.resize(n);
  size_t done = 0;
  while (same && done < n) {
    ssize_t r = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(slice.first + offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  ::close(fd);
  return same && done == n;
}

}  // namespace pelk
