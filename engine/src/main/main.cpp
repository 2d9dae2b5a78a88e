#include <cstdio>
#include <string>
#include <vector>

#include "main/agent_client.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "hook") return pelk::hook_client();
  if (!args.empty() && (args[0] == "todo" || args[0] == "crew" || args[0] == "order" || args[0] == "squad" ||
                        args[0] == "bottle"))
    return pelk::radio_client(args);
  std::fputs("pelk: not built yet\n", stderr);
  return 2;
}
