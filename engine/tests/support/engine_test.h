// A test fixture with one running engine in a fresh data folder. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "http_client.h"
#include "temp_dir.h"

namespace pelk::test {

/// Starts `pelk serve --port 0 --data <tmp> --exit-with-stdin` plus extra_args()
/// and waits for its announce line and its start-up scan.
class EngineTest : public ::testing::Test {
 protected:
  virtual std::vector<std::string> extra_args() { return {}; }
  void SetUp() override {
    std::vector<std::string> args = {"--port", "0", "--data", (tmp_ / "data").string(), "--exit-with-stdin"};
    for (auto& a : extra_args()) args.push_back(a);
    engine_ = std::make_unique<Engine>(args);
    ASSERT_TRUE(engine_->wait_up()) << engine_->out();
    port_ = engine_->port();
    token_ = engine_->token();
    ASSERT_TRUE(wait_start_scan(port_, token_));  // its "detect" event is behind us
  }
  TempDir tmp_;
  std::unique_ptr<Engine> engine_;
  uint16_t port_ = 0;
  std::string token_;
};

}  // namespace pelk::test
