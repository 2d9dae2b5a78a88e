// The guard of a test that needs the agent sandbox.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/find_program.h"
#include "workspaces/sandbox.h"

namespace pelk::test {

/// Why a sandbox can't be made here; `installed` tells whether bwrap itself is there.
struct NoSandbox {
  bool installed = false;
  std::string why;
};

/// None when bwrap makes a sandbox here.
inline std::optional<NoSandbox> no_sandbox() {
  if (sandbox_ok()) return std::nullopt;
  return NoSandbox{find_program("bwrap").has_value(), sandbox_why()};
}

}  // namespace pelk::test

/// Fails the test when bwrap is missing, which scripts/setup installs, and
/// skips it when bwrap is there but this machine can't make a sandbox (its
/// kernel or container allows no user namespaces).
#define PELK_NEED_SANDBOX()                                                                                \
  if (auto no_sandbox_ = ::pelk::test::no_sandbox(); !no_sandbox_) {                                      \
  } else if (!no_sandbox_->installed)                                                                      \
    GTEST_FAIL() << "bwrap isn't installed (" << no_sandbox_->why                                          \
                 << "): scripts/setup installs it, with the Debian package bubblewrap";                    \
  else                                                                                                     \
    GTEST_SKIP() << "this machine can't make a sandbox: " << no_sandbox_->why
