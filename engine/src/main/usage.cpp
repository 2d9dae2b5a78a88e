#include "main/usage.h"

namespace pelk {

std::string_view usage_text() {
  return "pelk serve [--port 7799] [--host 127.0.0.1] [--data ~/.pelk] [--ui <folder>] [--exit-with-stdin]\n"
         "pelk todo add|list|done \u00b7 pelk order <name> <message> \u00b7 pelk squad [add <name>]\n";
}

}  // namespace pelk
