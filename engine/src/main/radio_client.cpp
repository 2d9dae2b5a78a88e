#include "main/radio_client.h"

#include <cstdio>

namespace pelk {

// Until the agents' socket is in, the radio cannot reach the engine.
int radio_client(const std::vector<std::string>& args) {
  std::fputs("The radio is not built yet.\n", stderr);
  return 1;
}

}  // namespace pelk
