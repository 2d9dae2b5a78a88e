// The agent sandbox: bwrap around an agent process.
//
// Inside, the whole file system is read-only; users' folders, temporary folders
// and the engine's data folder are hidden behind empty tmpfs mounts; the home
// is a private folder of the engine's with toolchains and credential files put
// back; the work folder is writable only on the edit lane, and the files that
// steer agents and git stay read-only even there (bound by descriptor, so no
// link an agent left leads a bind elsewhere). The agent holds no capability,
// even when the engine runs as root, sees the kernel's machine-wide files
// read-only or masked, and, where the kernel can, can't reach the abstract
// Unix sockets of the programs around it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "db/records.h"
#include "workspaces/sandbox_names.h"
#include "workspaces/sandbox_program.h"
#include "workspaces/worktree.h"

namespace pelk {

/// (name, value) pairs of a child's environment; a later pair for a name wins.
using EnvList = std::vector<std::pair<std::string, std::string>>;

/// The bwrap every sandbox runs: its real path, found on the engine's PATH
/// at the first call, else "bwrap".
const std::string& bwrap_program();

/// True when bwrap is on the PATH and starts a trivial sandbox. Computed once.
bool sandbox_ok();

/// Why sandbox_ok is false (empty when it is true), e.g. "bwrap isn't installed".
std::string sandbox_why();

/// True when sandboxed agents start scoped away from the abstract Unix
/// sockets of the programs around them (an X server, a session bus): the
/// start sets SpawnOptions::scope_abstract_sockets. False where the kernel
/// can't; they are then reachable by name.
bool sandbox_scopes_sockets();

/// Everything the bwrap command line and the agent's environment are made from.
struct SandboxPlan {
  std::optional<WorktreeDirs> worktree;  // when the member has a worktree of its own
  std::string engine_word;               // "claude", or a terminal engine's bin
  std::filesystem::path work;            // the member's working folder
  std::filesystem::path home;            // the engine's HOME
  std::filesystem::path private_home;    // <data>/agents/<member id>/home
  std::filesystem::path data_dir;        // the engine's data folder (canonical)
  std::vector<std::filesystem::path> read_only_files;  // agent program, engine program
  std::vector<std::filesystem::path> linked;           // shared dependency folders
  std::vector<ProgramReach> programs;                  // the agent's program and its interpreter
  EnvList env;                                         // the agent environment
  std::vector<std::string> auth_files;                 // credential files, relative to home
  std::optional<std::filesystem::path> extra_writable;
  bool terminal = false;
  bool writable = false;
};

/// bwrap's arguments and the descriptors they name (--ro-bind-fd), which the
/// start must hand to bwrap at their numbers.
struct SandboxCommand {
  std::vector<std::string> args;
  std::shared_ptr<HeldFds> fds;
};

/// The bwrap arguments of a plan, ending in "--"; creates the private home and
/// what goes into it. Errors carry the operating system's text.
Result<SandboxCommand> sandbox_command(const SandboxPlan& plan);

/// The sandboxed agent's whole environment: the passed-through variables of
/// `engine_env`, the plan's environment, then HOME.
EnvList sandbox_env(const SandboxPlan& plan, const std::map<std::string, std::string>& engine_env);

/// sandbox_env over the engine's own environment.
EnvList sandbox_env(const SandboxPlan& plan);

/// The credential files to bind for an engine word, given its specification's
/// list: the extra Gemini file added, unsafe and repeated entries dropped.
std::vector<std::string> auth_files_of(std::string_view engine_word, std::vector<std::string> spec_files);

/// True when `path` is no link and its parent lies inside `root`.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

/// A sandbox plan's output: bwrap's arguments with the descriptors they name,
/// the path to start the agent's program by inside, and the agent's whole
/// environment.
struct SandboxLaunch {
  std::vector<std::string> args;
  std::shared_ptr<HeldFds> fds;
  std::string program;
  EnvList env;
};

}  // namespace pelk
