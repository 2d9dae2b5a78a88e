#include "sessions/start_fault.h"

#include <unistd.h>

#include <cstdlib>

#include "base/find_program.h"
#include "workspaces/sandbox_program.h"

namespace pelk {
namespace fs = std::filesystem;

namespace {

std::string engine_path() {
  const char* p = std::getenv("PATH");
  return p ? p : "";
}

std::string no_run_bit(const fs::path& p) { return p.string() + " has no run bit (chmod +x sets it)"; }

}  // namespace

std::optional<std::string> start_fault(const std::string& name, const std::optional<std::string>& found,
                                       const fs::path& cwd) {
  if (!found) {
    // The file a start would run if it had its run bit.
    if (auto file = locate_program(name, cwd, false)) return no_run_bit(*file);
    return std::nullopt;
  }
  auto reach = reach_program(*found, engine_path(), false);
  // The program itself was found; what can be missing is what it runs on.
  if (!reach) {
    const std::string& why = reach.error().text;
    if (why.rfind("its interpreter", 0) == 0) return why;
    return std::nullopt;
  }
  for (size_t i = 1; i < reach->size(); ++i)
    if (::access((*reach)[i].real.c_str(), X_OK) != 0) return "its interpreter " + no_run_bit((*reach)[i].found);
  return std::nullopt;
}

}  // namespace pelk
