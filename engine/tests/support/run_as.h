// Who runs the engine in a test: the test's own user, and, when that is
// root, also a normal user (nobody) through setpriv. Header-only.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pelk::test {

/// One user to run the engine as: a name for traces, the command that
/// starts a program as it (empty for the test's own user), and its uid.
struct RunAs {
  std::string who;
  std::vector<std::string> runner;
  uid_t uid;
};

/// The test's user, then nobody when the test runs as root.
inline std::vector<RunAs> engine_users() {
  std::vector<RunAs> out = {{getuid() == 0 ? "root" : "this user", {}, getuid()}};
  if (getuid() != 0) return out;
  if (const passwd* pw = getpwnam("nobody"))
    out.push_back({"nobody", {"setpriv", "--reuid=" + std::to_string(pw->pw_uid), "--regid=" +
                              std::to_string(pw->pw_gid), "--clear-groups", "--"}, pw->pw_uid});
  return out;
}

/// Gives `root` and everything in it to `as` (its group the same number),
/// `root` itself open to be looked through.
inline void give_to(const std::filesystem::path& root, const RunAs& as) {
  ::chmod(root.c_str(), 0755);
  for (auto& e : std::filesystem::recursive_directory_iterator(root))
    if (::lchown(e.path().c_str(), as.uid, as.uid) != 0) ADD_FAILURE() << e.path();
  if (::lchown(root.c_str(), as.uid, as.uid) != 0) ADD_FAILURE() << root;
}

}  // namespace pelk::test
