/*
 * Appends bwrap arguments that hide root-only secrets when the engine runs as root: each listed
 * file and each ssh host private key gets /dev/null bound read-only over it, and each listed
 * folder gets an empty read-only tmpfs.
 */
#include "workspaces/sandbox_secrets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace pelk {
namespace fs = std::filesystem;

namespace {

// Read as empty: /dev/null over each.
constexpr const char* kFiles[] = {"/etc/shadow",  "/etc/shadow-", "/etc/gshadow",         "/etc/gshadow-",
                                  "/etc/sudoers", "/etc/security/opasswd", "/etc/master.passwd"};
// An empty read-only folder over each.
constexpr const char* kFolders[] = {"/etc/sudoers.d", "/etc/ssl/private", "/etc/ssh/keys"};
// The folder of the ssh server's keys: its private ones are "ssh_host_*_key".
constexpr const char* kSshKeys = "/etc/ssh";

// Uses lstat, so a link at a listed path never matches and gets nothing bound over it.
bool is_kind(const fs::path& p, mode_t kind) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// "ssh_host_rsa_key" matches; "ssh_host_rsa_key.pub" does not, since the name must end in "_key".
bool is_host_key(const std::string& name) {
  const std::string tail = "_key";
  return name.rfind("ssh_host_", 0) == 0 && name.size() > tail.size() &&
         name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

void hide_root_secrets(std::vector<std::string>& args) {
  if (::geteuid() != 0) return;
  for (const char* f : kFiles)
    if (is_kind(f, S_IFREG)) args.insert(args.end(), {"--ro-bind", "/dev/null", f});
  std::error_code ec;
  // A missing or unreadable /etc/ssh sets `ec` and adds nothing, without failing.
  for (fs::directory_iterator it(kSshKeys, ec), end; !ec && it != end; it.increment(ec))
    if (is_host_key(it->path().filename().string()) && is_kind(it->path(), S_IFREG))
      args.insert(args.end(), {"--ro-bind", "/dev/null", it->path().string()});
  // "--remount-ro" comes after "--tmpfs" so that it applies to the tmpfs just mounted there.
  for (const char* d : kFolders)
    if (is_kind(d, S_IFDIR)) args.insert(args.end(), {"--tmpfs", d, "--remount-ro", d});
}

}  // namespace pelk
