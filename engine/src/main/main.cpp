#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/child_reaper.h"
#include "main/engine_main.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == pelk::kReaperWord) pelk::run_child_reaper(argv + 2);
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = pelk::engine_main(args);
  // Detached threads (the lifeline watch, a detection run) may still be
  // running: end without static destructors so none of them can touch
  // torn-down globals. Every task of the engine has been dropped by now.
  std::fflush(nullptr);
  std::_Exit(code);
}
