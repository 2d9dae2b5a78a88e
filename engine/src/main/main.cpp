#include <string>
#include <vector>

#include "main/engine_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return pelk::engine_main(args);
}
