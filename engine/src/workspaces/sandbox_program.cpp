#include "workspaces/sandbox_program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "base/find_program.h"
#include "base/json.h"
#include "base/text_file.h"
#include "workspaces/paths.h"

namespace pelk {
namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinks = 40;           // links followed from one path, as the kernel does
constexpr size_t kMaxPackages = 1000;   // package folders looked at for one program
constexpr size_t kMaxShebang = 256;     // bytes of a script's first line read

bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The program's path, each link it passes through, and the file at the end.
Result<ProgramReach> follow_links(const fs::path& program) {
  ProgramReach r;
  r.found = program;
  r.hops.push_back(program);
  fs::path p = program;
  for (int i = 0; i < kMaxLinks && is_link(p); ++i) {
    std::error_code ec;
    fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    p = target.is_absolute() ? target.lexically_normal()
                             : (canon_or_as_is(p.parent_path()) / target).lexically_normal();
    r.hops.push_back(p);
  }
  std::error_code ec;
  r.real = fs::canonical(program, ec);
  if (ec || !fs::is_regular_file(r.real, ec)) return Error(program.string() + " isn't there");
  if (r.hops.back() != r.real) r.hops.push_back(r.real);
  return r;
}

// The folder of the package that holds `file`: the one right below the
// innermost node_modules (or below its @scope) on the file's path. Folders
// such as .bin or .pnpm are no package.
std::optional<fs::path> package_root(const fs::path& file) {
  for (fs::path d = file.parent_path(); d.has_relative_path(); d = d.parent_path()) {
    const fs::path parent = d.parent_path();
    const std::string name = d.filename().string();
    if (name.empty() || name[0] == '.' || name == "node_modules") continue;
    if (parent.filename() == "node_modules" && name[0] != '@') return d;
    const std::string scope = parent.filename().string();
    if (!scope.empty() && scope[0] == '@' && parent.parent_path().filename() == "node_modules") return d;
  }
  return std::nullopt;
}

// A package name as package.json may list it: "name" or "@scope/name".
bool plain_package_name(const std::string& name) {
  if (name.empty() || name.find("..") != std::string::npos || name[0] == '/' || name[0] == '.') return false;
  size_t slash = name.find('/');
  if (slash == std::string::npos) return true;
  return name[0] == '@' && name.find('/', slash + 1) == std::string::npos && slash + 1 < name.size();
}

// The names the package at `dir` needs at run time.
std::vector<std::string> dependency_names(const fs::path& dir) {
  std::vector<std::string> out;
  auto text = read_text_file(dir / "package.json");
  if (!text) return out;
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) return out;
  for (const char* key : {"dependencies", "optionalDependencies", "peerDependencies"}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_object()) continue;
    for (const auto& [name, _] : it->items())
      if (plain_package_name(name)) out.push_back(name);
  }
  return out;
}

// Where Node finds package `name` for code in `dir`: the first
// node_modules/<name> folder on the way up.
std::optional<fs::path> resolve_package(const fs::path& dir, const std::string& name) {
  for (fs::path d = dir;; d = d.parent_path()) {
    if (d.filename() != "node_modules") {
      fs::path c = d / "node_modules" / name;
      if (is_dir(c)) return c;
    }
    if (!d.has_relative_path()) return std::nullopt;
  }
}

// The package of `file` and every package it depends on, found the way Node
// finds them; folders inside one already listed are not listed again.
std::vector<fs::path> packages_of(const fs::path& file) {
  std::vector<fs::path> out;
  auto root = package_root(file);
  if (!root) return out;
  std::vector<fs::path> queue = {canon_or_as_is(*root)};
  std::set<fs::path> seen(queue.begin(), queue.end());
  for (size_t i = 0; i < queue.size() && queue.size() < kMaxPackages; ++i) {
    const fs::path dir = queue[i];
    bool covered = false;
    for (const auto& p : out) covered = covered || path_within(p, dir);
    if (!covered) out.push_back(dir);
    for (const auto& name : dependency_names(dir)) {
      auto dep = resolve_package(dir, name);
      if (!dep) continue;
      fs::path c = canon_or_as_is(*dep);
      if (seen.insert(c).second) queue.push_back(c);
    }
  }
  return out;
}

// The command a script's first line names: the interpreter itself, or the
// program that env is asked to find. None for a file that is no script.
struct Shebang {
  fs::path interpreter;
  std::string via_env;  // the name env looks up, when the interpreter is env
};

std::optional<Shebang> read_shebang(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string head(kMaxShebang, '\0');
  ssize_t n;
  do {
    n = ::read(fd, head.data(), head.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (head.rfind("#!", 0) != 0) return std::nullopt;
  head = head.substr(2, head.find('\n') == std::string::npos ? std::string::npos : head.find('\n') - 2);
  std::vector<std::string> words;
  std::string w;
  for (char c : head + " ") {
    if (c == ' ' || c == '\t' || c == '\r') {
      if (!w.empty()) words.push_back(std::move(w));
      w.clear();
    } else {
      w += c;
    }
  }
  if (words.empty()) return std::nullopt;
  Shebang s{words[0], ""};
  if (s.interpreter.filename() != "env") return s;
  for (size_t i = 1; i < words.size(); ++i) {
    std::string word = words[i];
    if (word.rfind("-S", 0) == 0) word = word.substr(2);  // "-S node --flag" or "-Snode"
    if (word.empty() || word[0] == '-' || word.find('=') != std::string::npos) continue;
    s.via_env = word;
    break;
  }
  return s;
}

}  // namespace

Result<std::vector<ProgramReach>> reach_program(const fs::path& program, std::string_view path_value,
                                                bool packages) {
  std::vector<ProgramReach> out;
  fs::path next = program;
  // The program, its interpreter, and an interpreter's own (a wrapper script).
  for (int depth = 0; depth < 3; ++depth) {
    auto r = follow_links(next);
    if (!r) {
      if (depth == 0) return r.error();
      return Error("its interpreter " + next.string() + " isn't there");
    }
    if (packages) r->packages = packages_of(r->real);
    auto shebang = read_shebang(r->real);
    out.push_back(std::move(*r));
    if (!shebang) break;
    if (!shebang->via_env.empty()) {
      // env itself, then what it starts.
      auto env = follow_links(shebang->interpreter);
      if (!env) return Error("its interpreter " + shebang->interpreter.string() + " isn't there");
      out.push_back(std::move(*env));
      std::optional<std::string> found;
      if (shebang->via_env.find('/') != std::string::npos) found = shebang->via_env;
      else found = find_in_path(shebang->via_env, std::string(path_value));
      if (!found) return Error("its interpreter " + shebang->via_env + " isn't on the PATH");
      next = *found;
    } else {
      next = shebang->interpreter;
    }
  }
  return out;
}

bool shows_real(const std::vector<std::string>& args, const fs::path& path) {
  bool real = false;
  for (size_t i = 0; i < args.size();) {
    const std::string& flag = args[i];
    if (flag == "--") break;
    if ((flag == "--ro-bind" || flag == "--bind" || flag == "--symlink") && i + 2 < args.size()) {
      if (flag != "--symlink" && path_within(args[i + 2], path)) real = args[i + 1] == args[i + 2];
      i += 3;
    } else if ((flag == "--tmpfs" || flag == "--dev" || flag == "--proc") && i + 1 < args.size()) {
      if (path_within(args[i + 1], path)) real = false;
      i += 2;
    } else if ((flag == "--ro-bind-fd" || flag == "--bind-fd") && i + 2 < args.size()) {
      // The engine binds a descriptor only of what it opened at that very path.
      if (path_within(args[i + 2], path)) real = true;
      i += 3;
    } else if (flag == "--chdir" || flag == "--remount-ro" || flag == "--cap-drop") {
      i += 2;
    } else {
      ++i;
    }
  }
  return real;
}

void bind_programs(const std::vector<ProgramReach>& reach, const fs::path& data_dir, std::vector<std::string>& args) {
  const fs::path data = canon_or_as_is(data_dir);
  auto bind = [&](const fs::path& p) {
    if (path_within(data, p) || shows_real(args, p)) return;
    args.insert(args.end(), {"--ro-bind", p.string(), p.string()});
  };
  for (const auto& r : reach) {
    for (const auto& p : r.packages) bind(p);
    bind(r.real);
  }
}

fs::path start_path(const std::vector<std::string>& args, const ProgramReach& reach) {
  for (const auto& hop : reach.hops)
    if (!shows_real(args, hop)) return reach.real;
  return reach.found;
}

}  // namespace pelk
