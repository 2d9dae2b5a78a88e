// The agents' threads: each connection is served on one loop thread from its
// accept to its reply, and a call that waits holds up no other call.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "commands/vetting.h"
#include "main/agent_client.h"
#include "server/agent_threads.h"

namespace asio = boost::asio;
using namespace pelk;

namespace {

using Clock = std::chrono::steady_clock;

Json hook_request(const std::string& tool) {
  return Json{{"agent", "m1"}, {"event", {{"tool_name", tool}}}, {"op", "hook"}, {"token", "t"}};
}

// Threads that served vettings: whether each stayed on its thread across a wait.
struct Seen {
  std::mutex m;
  std::set<std::thread::id> threads;
  int moved = 0;
};

AgentHandler recording_handler(Seen& seen) {
  AgentHandler h;
  h.radio = [](std::string, std::string, std::vector<std::string>) -> asio::awaitable<Result<std::string>> {
    co_return std::string("ok");
  };
  h.vet = [&seen](std::string, std::string, Json event) -> asio::awaitable<HookDecision> {
    auto before = std::this_thread::get_id();
    auto ms = json_string(event, "tool_name") == std::optional<std::string>("Slow") ? 600 : 5;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
    std::lock_guard<std::mutex> g(seen.m);
    seen.threads.insert(before);
    if (std::this_thread::get_id() != before) ++seen.moved;
    co_return HookDecision{true, ""};
  };
  return h;
}

TEST(AgentThreadsTest, EachCallStaysOnOneThreadAndCallsSpreadOverTheLoops) {
  Seen seen;
  AgentThreads threads(4);
  std::promise<std::string> addr;
  threads.listen(recording_handler(seen), [&](const std::string& a) { addr.set_value(a); });
  threads.start();
  std::string sock = addr.get_future().get();
  std::vector<std::thread> clients;
  std::atomic<int> allowed{0};
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto reply = radio_send(sock, hook_request("Read"));
        if (reply && (*reply)["allow"] == true) ++allowed;
      }
    });
  }
  for (auto& t : clients) t.join();
  threads.stop();
  EXPECT_EQ(allowed.load(), 80);
  EXPECT_EQ(seen.moved, 0);
  EXPECT_EQ(seen.threads.size(), 4u);
}

TEST(AgentThreadsTest, ACallThatWaitsHoldsUpNoOtherOnItsLoop) {
  Seen seen;
  AgentThreads threads(1);
  std::promise<std::string> addr;
  threads.listen(recording_handler(seen), [&](const std::string& a) { addr.set_value(a); });
  threads.start();
  std::string sock = addr.get_future().get();
  auto slow = std::async(std::launch::async, [&] { return radio_send(sock, hook_request("Slow")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = Clock::now();
  auto quick = radio_send(sock, hook_request("Read"));
  auto quick_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  ASSERT_TRUE(quick);
  EXPECT_EQ((*quick)["allow"], true);
  EXPECT_LT(quick_ms, 400);  // answered while the slow call still waits
  auto slow_reply = slow.get();
  ASSERT_TRUE(slow_reply);
  EXPECT_EQ((*slow_reply)["allow"], true);
  threads.stop();
}

}  // namespace
