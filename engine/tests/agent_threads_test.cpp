// The agents' threads: each connection is served on one loop thread from its
// accept to its reply, and a call that waits holds up no other call.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/json.h"
#include "commands/vetting.h"
#include "main/agent_client.h"
#include "server/agent_threads.h"
#include "support/wait_until.h"

namespace asio = boost::asio;
using namespace pelk;

namespace {

using pelk::test::kEventWaitMs;
using pelk::test::wait_until;

// The request as a client sends it: op, agent, token, and an event carrying only tool_name.
Json hook_request(const std::string& tool) {
  return Json{{"agent", "m1"}, {"event", {{"tool_name", tool}}}, {"op", "hook"}, {"token", "t"}};
}

// Threads that served vettings: whether each stayed on its thread across a wait.
struct Seen {
  std::mutex m;
  std::set<std::thread::id> threads;
  // Counts vettings that resumed on a different thread after a timer wait.
  int moved = 0;
  std::atomic<bool> slow_in{false};  // a slow call has begun
  std::atomic<bool> slow_go{false};  // and may end
};

AgentHandler recording_handler(Seen& seen) {
  AgentHandler h;
  h.radio = [](std::string, std::string, std::vector<std::string>) -> asio::awaitable<Result<std::string>> {
    co_return std::string("ok");
  };
  h.vet = [&seen](std::string, std::string, Json event) -> asio::awaitable<HookDecision> {
    auto before = std::this_thread::get_id();
    // The 5 ms wait forces a suspension, so a move to another thread would show.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
    if (json_string(event, "tool_name") == std::optional<std::string>("Slow")) {
      seen.slow_in = true;
      // Slow polls slow_go on a timer instead of blocking, which leaves its loop free; a blocking
      // wait would stall the single loop in the second test.
      while (!seen.slow_go) {
        t.expires_after(std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    std::lock_guard<std::mutex> g(seen.m);
    seen.threads.insert(before);
    if (std::this_thread::get_id() != before) ++seen.moved;
    co_return HookDecision{true, ""};
  };
  return h;
}

TEST(AgentThreadsTest, EachCallStaysOnOneThreadAndCallsSpreadOverTheLoops) {
  Seen seen;
  // Four loops. 80 calls from 8 clients are expected to land on all four, which the set size
  // checks.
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
  // 8 clients times 10 calls each gives 80 allows.
  EXPECT_EQ(allowed.load(), 80);
  EXPECT_EQ(seen.moved, 0);
  EXPECT_EQ(seen.threads.size(), 4u);
}

TEST(AgentThreadsTest, ACallThatWaitsHoldsUpNoOtherOnItsLoop) {
  Seen seen;
  // With a single loop, the quick call can only be answered if the slow coroutine yields while it
  // waits.
  AgentThreads threads(1);
  std::promise<std::string> addr;
  threads.listen(recording_handler(seen), [&](const std::string& a) { addr.set_value(a); });
  threads.start();
  std::string sock = addr.get_future().get();
  auto slow = std::async(std::launch::async, [&] { return radio_send(sock, hook_request("Slow")); });
  // The quick call is sent only once the slow one is inside its vetting.
  ASSERT_TRUE(wait_until([&] { return seen.slow_in.load(); }));
  auto quick = std::async(std::launch::async, [&] { return radio_send(sock, hook_request("Read")); });
  // Answered while the slow call still waits.
  bool answered = quick.wait_for(std::chrono::milliseconds(kEventWaitMs)) == std::future_status::ready;
  // The slow call still pending shows the quick answer came during its wait.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Releasing the slow call before checking answered means a failed check does not leave
  // slow.get() blocked forever.
  seen.slow_go = true;
  EXPECT_TRUE(answered) << "held up by the slow call";
  auto quick_reply = quick.get();
  ASSERT_TRUE(quick_reply);
  EXPECT_EQ((*quick_reply)["allow"], true);
  auto slow_reply = slow.get();
  ASSERT_TRUE(slow_reply);
  EXPECT_EQ((*slow_reply)["allow"], true);
  threads.stop();
}

}  // namespace
