// The guard of a test that needs the agent sandbox.
#pragma once

#include <gtest/gtest.h>

#include "base/find_program.h"
#include "workspaces/sandbox.h"

/// Fails the test when bwrap is missing, which scripts/setup installs, and
/// skips it when bwrap is there but this machine can't make a sandbox (its
/// kernel or container allows no user namespaces). Use it in a test's body
/// or SetUp, not in a helper: it ends only the function it stands in.
#define PELK_NEED_SANDBOX()                                                                                \
  if (::pelk::sandbox_ok()) {                                                                              \
  } else if (!::pelk::find_program("bwrap"))                                                               \
    GTEST_FAIL() << "bwrap isn't installed (" << ::pelk::sandbox_why()                                     \
                 << "): scripts/setup installs it, with the Debian package bubblewrap";                    \
  else                                                                                                     \
    GTEST_SKIP() << "this machine can't make a sandbox: " << ::pelk::sandbox_why()
