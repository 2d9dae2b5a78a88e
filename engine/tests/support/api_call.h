// One command to a running engine over its HTTP API, with the status the
// test expects. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "support/engine.h"
#include "support/http_client.h"

namespace pelk::test {

/// Runs `cmd` with `body` on `engine`, expects the status `want` and gives
/// the reply's JSON (null when it is none).
inline Json api_call(const Engine& engine, const std::string& cmd, const Json& body, int want = 200) {
  auto r = api(engine.port(), engine.token(), cmd, dump_json(body));
  EXPECT_EQ(r.status, want) << cmd << ": " << r.body;
  return Json::parse(r.body, nullptr, false);
}

/// `api_call` bound to `engine`, for a test that makes many calls: `call(cmd, body[, want])`.
inline auto api_caller(const Engine& engine) {
  return [&engine](const std::string& cmd, const Json& body, int want = 200) {
    return api_call(engine, cmd, body, want);
  };
}

}  // namespace pelk::test
