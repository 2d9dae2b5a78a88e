/*
 * Builds the bwrap command line and the environment of a sandboxed agent from a SandboxPlan, and
 * checks once whether bwrap works on this machine. verdict() runs a trivial sandbox on first use,
 * scoped away from abstract sockets first where the kernel allows it, and caches the result that
 * sandbox_ok, sandbox_why and sandbox_scopes_sockets read. sandbox_command starts from a read-only
 * root and then appends tmpfs hides, the private home, toolchains, credential files, the work
 * folder and descriptor binds. bwrap applies these in order, so a later mount covers an earlier
 * one, and the order of the appends decides what the agent sees. It also creates folders and files
 * in the private home, and the HeldFds it returns must outlive the bwrap start.
 */
#include "workspaces/sandbox.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include "base/abstract_sockets.h"
#include "base/process.h"
#include "base/text.h"
#include "workspaces/engine_path.h"
#include "workspaces/paths.h"
#include "workspaces/sandbox_kernel.h"
#include "workspaces/sandbox_secrets.h"

namespace pelk {
namespace fs = std::filesystem;

namespace {

// Each of these that exists as a folder gets an empty tmpfs over it; because /run is among them,
// anything needed under it must be bound back afterwards.
constexpr auto kHiddenRoots = std::to_array<const char*>({"/home", "/Users", "/srv",     "/mnt",    "/media",
                                                     "/root", "/run",   "/tmp",     "/var/tmp"});
// Lies under the hidden /run, so it is bound back read-only after the tmpfs when it exists.
constexpr const char* kResolver = "/run/systemd/resolve";
// Paths relative to the real home; each that exists is bound read-only at its real-home path, on
// top of the private home that covers that path.
constexpr auto kToolchains = std::to_array<const char*>({
    ".local/bin", ".local/share/claude", ".bun/bin",   ".bun/install/cache", ".cargo/bin", ".cargo/registry",
    ".cargo/git", ".rustup",             ".nvm",       ".deno/bin",          "go/bin",     "go/pkg/mod",
    ".pyenv",     ".volta",              ".local/share/pnpm", ".npm-global"});
// Only these names are copied from the engine's environment; every other variable comes from the
// plan.
constexpr auto kPassedVars = std::to_array<const char*>({
    "LANG",     "LANGUAGE", "LC_ALL",      "LC_CTYPE",    "LC_MESSAGES", "TERM",        "COLORTERM",
    "TZ",       "USER",     "LOGNAME",     "SHELL",       "HTTP_PROXY",  "HTTPS_PROXY", "NO_PROXY",
    "http_proxy", "https_proxy", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS"});

// Credential files that also name the commands their program runs: bound
// read-only, so that no member adds one to the real file.
constexpr auto kCommandNaming = std::to_array<std::string_view>({".config/goose/config.yaml"});

// Files copied once into the private home rather than bound, so the agent's changes stay in its
// own copy; other engine words copy nothing.
std::vector<std::string> config_files_of(std::string_view word) {
  if (word == "gemini") return {".gemini/settings.json", ".gemini/installation_id"};
  if (word == "codex") return {".codex/config.toml"};
  return {};
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Something exists at `p`, without following a final link.
bool lexists(const fs::path& p) {
  std::error_code ec;
  // A failing lookup also counts as nothing there, since ec must be clear.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

Status make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return Error(ec.message());
  return {};
}

struct Verdict {
  bool ok = false;
  std::string why;
  // True only on a verdict that succeeded with scoping on; every failing verdict leaves it false.
  bool scope = false;  // agents start scoped away from abstract sockets
};

// A trivial sandbox made as every agent's is, scoped away from abstract
// sockets or not.
Verdict try_bwrap(bool scope) {
  SpawnOptions o;
  // Uses the same flags as the tail of sandbox_command, so a kernel that refuses one of them fails
  // here once instead of at every agent start.
  o.argv = {bwrap_program(), "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"};
  hide_kernel_files(o.argv);
  o.argv.insert(o.argv.end(), {"--unshare-pid", "--unshare-ipc", "--die-with-parent", "--cap-drop", "ALL",
                               "--new-session", "--", "true"});
  o.pipe_stdout = o.pipe_stderr = true;
  o.scope_abstract_sockets = scope;
  auto r = run_process(std::move(o), {}, 10000);
  if (!r) {
    // The spawn error carries strerror text, so a missing program is recognised by comparing
    // against ENOENT's text.
    if (r.error().text == std::strerror(ENOENT)) return {false, "bwrap isn't installed"};
    return {false, "bwrap didn't start: " + r.error().text};
  }
  if (r->timed_out) return {false, "bwrap didn't finish a trivial sandbox"};
  if (r->status.code != 0) {
    // Prefers stderr, then stdout, then the exit status description when both are empty.
    std::string text(trim(r->err.empty() ? r->out : r->err));
    if (text.empty()) text = r->status.describe();
    return {false, "bwrap can't make a sandbox here: " + text};
  }
  return {true, "", scope};
}

// Scoped where the kernel can (a bwrap that needs privileges it gains on
// exec can't be scoped: it then runs unscoped).
Verdict probe_bwrap() {
  // If the scoped attempt fails, the unscoped attempt's result, including its reason, is what gets
  // cached.
  if (abstract_socket_scope_ok())
    if (Verdict v = try_bwrap(true); v.ok) return v;
  return try_bwrap(false);
}

const Verdict& verdict() {
  // Function-local static: the probe runs on the first call only, and later calls return the
  // cached verdict.
  static const Verdict v = probe_bwrap();
  return v;
}

}  // namespace

const std::string& bwrap_program() {
  // Resolved once; when the search finds nothing, the bare name is left for the spawn to look up.
  static const std::string path = find_engine_program("bwrap").value_or("bwrap");
  return path;
}

bool sandbox_ok() { return verdict().ok; }

std::string sandbox_why() { return verdict().why; }

bool sandbox_scopes_sockets() { return verdict().ok && verdict().scope; }

bool is_within(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  // A link at `path` itself is rejected; links in its parent chain are resolved by canonicalising
  // the parent, e.g. with .gemini linking to /etc, /h/.gemini/x has parent /etc, which is not
  // under /h.
  if (fs::is_symlink(fs::symlink_status(path, ec))) return false;
  // A path with no parent (a bare name) or one that is its own parent ("/") has no folder to
  // check.
  if (!path.has_parent_path() || path.parent_path() == path) return false;
  return path_within(root, canon_or_as_is(path.parent_path()));
}

std::vector<std::string> auth_files_of(std::string_view engine_word, std::vector<std::string> spec_files) {
  if (engine_word == "gemini") spec_files.push_back(".gemini/google_accounts.json");
  std::vector<std::string> out;
  for (auto& f : spec_files) {
    // Drops entries that could reach outside home, e.g. ".gemini/../.ssh/id" or "/etc/passwd".
    if (f.find("..") != std::string::npos || fs::path(f).is_absolute()) continue;
    bool secret = false;
    // A plain prefix test, so ".aws/credentials" is dropped, and so is any name that merely starts
    // with ".aws", such as ".aws-tools/x".
    for (const char* p : {".ssh", ".gnupg", ".aws", ".kube", ".docker"}) secret = secret || f.rfind(p, 0) == 0;
    if (secret) continue;
    if (!out.empty() && out.back() == f) continue;
    out.push_back(std::move(f));
  }
  return out;
}

Result<SandboxCommand> sandbox_command(const SandboxPlan& plan) {
  // The home under a writable work folder would be the real one, whose files
  // the engine's own programs read (git's settings, the shell's start-up).
  const fs::path w = canon_or_as_is(plan.work);
  // Checks both the given and the canonical home against both views of the work folder, so a link
  // in either path can't hide the overlap; work /home/u with home /home/u gives "is", and work /
  // gives "holds".
  for (const fs::path& h : {plan.home, canon_or_as_is(plan.home)})
    if (path_within(w, h) || path_within(plan.work, h))
      return Error("The mission folder " + plan.work.string() + (path_within(h, w) ? " is" : " holds") +
                   " the home folder " + plan.home.string() +
                   ", whose files steer the engine's own programs, so no member works in it. Give the mission a "
                   "folder inside the home.");

  std::vector<std::string> a = {"--ro-bind", "/", "/"};

  std::vector<fs::path> hidden;
  for (const char* r : kHiddenRoots)
    if (is_dir(r)) hidden.emplace_back(r);
  const fs::path data = canon_or_as_is(plan.data_dir);
  // Home and data get their own tmpfs only when no hidden root already covers them; e.g. /home/u
  // is covered by /home, while /opt/pelk is added.
  for (const fs::path& t : {plan.home, canon_or_as_is(plan.home), data}) {
    bool covered = false;
    for (const auto& h : hidden) covered = covered || path_within(h, t);
    if (!covered) hidden.push_back(t);
  }
  for (const auto& t : hidden) a.insert(a.end(), {"--tmpfs", t.string()});

  if (is_dir(kResolver)) a.insert(a.end(), {"--ro-bind", kResolver, kResolver});

  // The private home must exist before it is bound over the real home path, which was just hidden
  // by tmpfs.
  if (auto s = make_dirs(plan.private_home); !s) return s.error();
  a.insert(a.end(), {"--bind", plan.private_home.string(), plan.home.string()});

  for (const char* t : kToolchains) {
    std::error_code ec;
    fs::path p = plan.home / t;
    // exists follows links, so a dangling link is skipped; the bind source is canonical so a
    // linked toolchain folder still reaches its target.
    if (!fs::exists(p, ec)) continue;
    a.insert(a.end(), {"--ro-bind", canon_or_as_is(p).string(), p.string()});
  }

  const fs::path priv = canon_or_as_is(plan.private_home);
  // The agent writes its private home: folders are made there following no
  // link it may have left.
  for (const auto& c : config_files_of(plan.engine_word)) {
    fs::path dst = plan.private_home / c;
    // False when a part of the folder chain is a link or not a folder; the file is then skipped
    // rather than written through it.
    auto made = make_folders_no_links(plan.private_home, fs::path(c).parent_path());
    if (!made) return made.error();
    // A file already at dst is kept, so the agent's edits survive later starts, and a link left
    // there counts as present, so copy_file never writes through it.
    if (!*made || !is_file(plan.home / c) || lexists(dst) || !is_within(priv, dst)) continue;
    std::error_code ec;
    fs::copy_file(plan.home / c, dst, ec);
    if (ec) return Error(ec.message());
  }

  for (const auto& f : plan.auth_files) {
    fs::path real = plan.home / f;
    if (!is_file(real)) continue;
    fs::path dst = plan.private_home / f;
    auto made = make_folders_no_links(plan.private_home, fs::path(f).parent_path());
    if (!made) return made.error();
    if (!*made || !is_within(priv, dst)) continue;
    // Inside the sandbox the bind target lies under the private-home bind, so an empty file is
    // made there to mount on; append mode leaves an existing file's contents alone.
    if (!lexists(dst)) {
      std::ofstream touch(dst, std::ios::binary | std::ios::app);
      if (!touch) return Error(std::strerror(errno));
    }
    const bool names_commands = std::find(kCommandNaming.begin(), kCommandNaming.end(), f) != kCommandNaming.end();
    // Read-write otherwise, so changes the agent makes to the credential file reach the real one.
    a.insert(a.end(), {names_commands ? "--ro-bind" : "--bind", canon_or_as_is(real).string(), real.string()});
  }

  for (const auto& f : plan.read_only_files) {
    fs::path c = canon_or_as_is(f);
    if (is_file(c)) a.insert(a.end(), {"--ro-bind", c.string(), c.string()});
  }

  const std::string mode = plan.writable ? "--bind" : "--ro-bind";
  // Bound at its canonical path and, when different, also at the given path, so both views work;
  // roots records each view for the protection binds.
  a.insert(a.end(), {mode, w.string(), w.string()});
  std::vector<fs::path> roots = {w};
  if (plan.work != w) {
    a.insert(a.end(), {mode, w.string(), plan.work.string()});
    roots.push_back(plan.work);
  }

  if (plan.worktree) {
    // These git folders may lie under a hidden root, so they are bound back read-only when they
    // exist.
    for (const fs::path& g : {plan.worktree->common, plan.worktree->admin}) {
      fs::path c = canon_or_as_is(g);
      if (is_dir(c)) a.insert(a.end(), {"--ro-bind", c.string(), c.string()});
    }
  }
  // Shared so every copy of the SandboxCommand keeps the descriptors open; they are closed when
  // the last holder is gone.
  auto held = std::make_shared<HeldFds>();
  // Must come after the work-folder bind so the read-only descriptor binds cover it.
  if (auto s = protect_names(w, roots, plan.writable, a, *held); !s) return s.error();
  if (auto s = protect_git_folders(w, roots, a, *held); !s) return s.error();

  for (const auto& l : plan.linked) {
    std::string c = canon_or_as_is(l).string();
    a.insert(a.end(), {"--ro-bind", c, c});
  }

  // The agent's program as it was found, with its package and interpreter,
  // wherever they lie (a hidden /tmp or home included), read-only.
  bind_programs(plan.programs, plan.data_dir, a);

  // A work folder that holds the engine's data folder (one given inside a
  // mission) would show it again: hide it once more, under every view of it.
  if (path_within(w, data)) {
    // E.g. work /m and data /m/d give rel "d", and a tmpfs goes at /m/d and at the same place
    // under every other view; data equal to work gives "." and hides each root itself.
    fs::path rel = data.lexically_relative(w);
    for (const auto& r : roots) a.insert(a.end(), {"--tmpfs", (rel == "." ? r : r / rel).string()});
  }

  if (plan.extra_writable) {
    std::error_code ec;
    if (fs::exists(*plan.extra_writable, ec))
      a.insert(a.end(), {"--bind", plan.extra_writable->string(), plan.extra_writable->string()});
  }

  // Placed after all binds; hide_kernel_files needs to follow --proc /proc.
  a.insert(a.end(), {"--dev", "/dev", "--proc", "/proc"});
  hide_kernel_files(a);
  hide_root_secrets(a);
  a.insert(a.end(), {"--unshare-pid", "--unshare-ipc", "--die-with-parent", "--cap-drop", "ALL"});
  // bwrap's --new-session detaches the agent from the controlling terminal, so it is left out when
  // the agent runs in a terminal.
  if (!plan.terminal) a.push_back("--new-session");
  a.insert(a.end(), {"--chdir", plan.work.string(), "--"});
  return SandboxCommand{std::move(a), std::move(held)};
}

// Passed variables first, then the plan's, then HOME, so with later pairs winning the plan
// overrides the engine and HOME is always the plan's.
EnvList sandbox_env(const SandboxPlan& plan, const std::map<std::string, std::string>& engine_env) {
  EnvList env;
  for (const char* n : kPassedVars) {
    auto it = engine_env.find(n);
    if (it != engine_env.end()) env.emplace_back(n, it->second);
  }
  env.insert(env.end(), plan.env.begin(), plan.env.end());
  env.emplace_back("HOME", plan.home.string());
  return env;
}

EnvList sandbox_env(const SandboxPlan& plan) { return sandbox_env(plan, environment_map()); }

}  // namespace pelk
