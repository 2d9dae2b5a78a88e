#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/engine_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = pelk::engine_main(args);
  // Detached threads (the lifeline watch, a detection run) may still be
  // running: end without static destructors so none of them can touch
  // torn-down globals. Every task of the engine has been dropped by now.
  std::fflush(nullptr);
  std::_Exit(code);
}
