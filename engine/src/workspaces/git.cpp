#include "workspaces/git.h"

#include <fstream>
#include <system_error>

#include "base/lossy_utf8.h"
#include "base/process.h"
#include "base/text.h"
#include "workspaces/engine_path.h"
#include "workspaces/git_cut.h"
#include "workspaces/paths.h"
#include "workspaces/tree_writers.h"

namespace pelk {
namespace fs = std::filesystem;

namespace {

// Set once at start, then only read.
std::string& settings_file() {
  static std::string file;
  return file;
}

// Set once at start, then only read.
std::string& git_path() {
  static std::string path = "git";
  return path;
}

}  // namespace

GitCommand& GitCommand::arg(std::initializer_list<std::string_view> more) {
  for (auto a : more) args.emplace_back(a);
  return *this;
}

GitCommand& GitCommand::set_env(std::string name, std::string value) {
  env.push_back({std::move(name), std::move(value)});
  return *this;
}

GitCommand& GitCommand::unset_env(std::string name) {
  env.push_back({std::move(name), std::nullopt});
  return *this;
}

std::map<std::string, std::string> GitCommand::environment(std::map<std::string, std::string> base) const {
  for (const auto& c : env) {
    if (c.value)
      base[c.name] = *c.value;
    else
      base.erase(c.name);
  }
  return base;
}

const std::string& git_program() { return git_path(); }

void find_git_program() {
  if (auto found = find_engine_program("git")) git_path() = *found;
}

std::string plain_path(const fs::path& path) { return path.string(); }

void use_git_settings_file(const fs::path& file) { settings_file() = plain_path(file); }

GitCommand git_command(const fs::path& folder) {
  GitCommand c;
  c.args = {"-C", plain_path(folder)};
  c.tree = folder;
  static const char* const kOverrides[] = {
      "core.hooksPath=/dev/null",  "commit.gpgsign=false",        "core.fsmonitor=false",
      "core.untrackedCache=false", "submodule.recurse=false",     "diff.ignoreSubmodules=all",
      "status.submoduleSummary=false", "protocol.file.allow=never", "core.sshCommand=false",
      "credential.helper=",
      // A gc it starts runs to its end inside the run: one left in the
      // background would be an orphan of the engine, which ends those.
      "gc.autoDetach=false",
      // A gc must never prune the record of a worktree another thread is making.
      "gc.worktreePruneExpire=never",
  };
  for (const char* o : kOverrides) {
    c.args.emplace_back("-c");
    c.args.emplace_back(o);
  }
  c.set_env("GIT_TERMINAL_PROMPT", "0");
  // The user's global and XDG settings are not read: the engine's file takes
  // their place (the system's, root's, still count).
  if (!settings_file().empty()) c.set_env("GIT_CONFIG_GLOBAL", settings_file());
  // Only the folder's own repository: git looks for none further up.
  std::error_code ec;
  fs::path own = fs::absolute(fs::path(plain_path(folder)), ec).lexically_normal();
  if (!own.has_filename()) own = own.parent_path();
  c.set_env("GIT_CEILING_DIRECTORIES", plain_path(own.parent_path()));
  c.unset_env("GIT_DIR").unset_env("GIT_WORK_TREE").unset_env("GIT_COMMON_DIR");
  return c;
}

std::string git_error_text(std::string_view out, std::string_view err) {
  std::string e = lossy_utf8(err);
  std::string text = trim(e).empty() ? lossy_utf8(out) : e;
  std::string_view t = trim(text);
  std::string joined;
  int lines = 0;
  while (!t.empty() && lines < 4) {
    size_t nl = t.find('\n');
    std::string_view line = t.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (lines > 0) joined += ' ';
    joined += line;
    ++lines;
    if (nl == std::string_view::npos) break;
    t.remove_prefix(nl + 1);
  }
  return joined;
}

Result<std::string> run_git(const GitCommand& cmd) {
  if (git_run_refused()) return engine_stopping();
  // No member swaps a folder of the tree for a link while git, which checks
  // a path and opens it a moment later, works there.
  std::unique_ptr<TreeHold> hold;
  if (!cmd.tree.empty()) {
    auto held = hold_tree(cmd.tree);
    if (!held) return held.error();
    hold = std::move(*held);
  }
  SpawnOptions o;
  o.argv.push_back(cmd.program);
  o.argv.insert(o.argv.end(), cmd.args.begin(), cmd.args.end());
  o.env = environment_list(cmd.environment(environment_map()));
  o.pipe_stdout = true;
  o.pipe_stderr = true;
  // In the engine's group: a kill of the group ends git with it. What a cut
  // git leaves running (a filter) comes to the engine, which ends it.
  o.new_process_group = false;
  o.background = cmd.background;
  auto r = run_process(std::move(o), {}, cmd.timeout_ms, git_cut_fd(), cmd.started);
  if (!r) return Error("git didn't start: " + r.error().text);
  const bool ok = r->status.code == 0 || (cmd.exit_1_ok && r->status.code == 1);
  if (!ok && git_run_refused()) return engine_stopping();
  if (!ok) return Error(git_error_text(r->out, r->err));
  return std::string(trim(lossy_utf8(r->out)));
}

void git_author_env(GitCommand& cmd, std::string_view member, const fs::path& mission) {
  cmd.set_env("GIT_AUTHOR_NAME", std::string(member) + " (PELK)");
  cmd.set_env("GIT_AUTHOR_EMAIL", kSquadEmail);
  GitCommand probe = git_command(mission);
  probe.arg({"config", "user.email"});
  auto email = run_git(probe);
  if (email && !email->empty()) return;
  cmd.set_env("GIT_COMMITTER_NAME", "PELK");
  cmd.set_env("GIT_COMMITTER_EMAIL", kSquadEmail);
}

bool has_commit(const fs::path& folder) {
  std::error_code ec;
  // A link at .git could be led to another repository at any time.
  auto dot = fs::symlink_status(folder / ".git", ec).type();
  if (dot == fs::file_type::not_found || dot == fs::file_type::symlink) return false;
  GitCommand c = git_command(folder);
  c.arg({"rev-parse", "--verify", "-q", "HEAD"});
  return run_git(c).ok();
}

void all_but_byproducts(GitCommand& cmd) {
  cmd.arg({"--", ":/", ":(top,exclude,glob)**/__pycache__/**", ":(top,exclude,glob)**/*.py[co]"});
}

Result<bool> is_dirty(GitCommand cmd) {
  cmd.arg({"status", "--porcelain", "--ignore-submodules=all"});
  all_but_byproducts(cmd);
  auto r = run_git(cmd);
  if (!r) return r.error();
  return !r->empty();
}

std::optional<fs::path> git_dir_of(const fs::path& folder) {
  std::error_code ec;
  fs::path dot = folder / ".git";
  if (fs::is_directory(dot, ec)) return dot;
  if (!fs::is_regular_file(dot, ec)) return std::nullopt;
  std::ifstream in(dot);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = trim(line);
    if (l.rfind("gitdir:", 0) != 0) continue;
    std::string_view target = trim(l.substr(7));
    if (target.empty()) return std::nullopt;
    fs::path p(target);
    if (p.is_relative()) p = folder / p;
    return p.lexically_normal();
  }
  return std::nullopt;
}

fs::path common_dir_of(const fs::path& git_dir) {
  std::ifstream in(git_dir / "commondir");
  std::string line;
  if (in && std::getline(in, line)) {
    std::string_view l = trim(line);
    if (!l.empty()) {
      fs::path p(l);
      if (p.is_relative()) p = git_dir / p;
      return p.lexically_normal();
    }
  }
  return git_dir;
}

}  // namespace pelk
