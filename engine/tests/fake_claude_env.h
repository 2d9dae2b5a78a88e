// Puts the fake Claude Code program first on PATH, recording into `record`,
// with a script that reads its input and never answers.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace pelk::testing {

/// Sets PATH and FAKE_CLAUDE_DIR for a quiet fake Claude Code; gives the old PATH.
inline std::string use_quiet_fake_claude(const std::filesystem::path& record) {
  std::filesystem::create_directories(record);
  std::ofstream(record / "script.json") << "[]";
  const char* path = getenv("PATH");
  std::string old = path ? path : "";
  auto fake = std::filesystem::path(PELK_TEST_DATA).parent_path() / "fake_claude";
  setenv("PATH", (fake.string() + ":" + old).c_str(), 1);
  setenv("FAKE_CLAUDE_DIR", record.c_str(), 1);
  return old;
}

}  // namespace pelk::testing
