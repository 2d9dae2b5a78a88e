// The command API of a running engine as the benchmarks call it. Header-only.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "support/http_client.h"

namespace pelk::bench {

/// POST /api/<command> signed in, waiting as long as the command takes (ten minutes at most).
inline test::HttpReply post(uint16_t port, const std::string& token, const std::string& command, const Json& args) {
  test::Socket s(port);
  std::string buf;
  if (!s.ok() || !s.send_all(test::request_text(port, "POST", "/api/" + command,
                                                {test::bearer(token), {"Content-Type", "application/json"}},
                                                dump_json(args))))
    return {};
  return test::read_reply(s, buf, false, 600000);
}

}  // namespace pelk::bench
