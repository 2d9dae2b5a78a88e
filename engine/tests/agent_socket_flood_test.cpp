// The agents' socket under floods that any local program could send without a
// token: long lines that never end, lines of countless tiny values, and idle
// connections by the hundred. A real `pelk serve` must keep its memory and
// descriptors within its bounds, and answer hooks and signed-in commands
// all the while, well before an idle connection's first-byte deadline. The
// socket's own rules (the caller checked before the event is read, the
// budget's refusal, the cap) are shown on a listener in this process with
// small limits.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "commands/vetting.h"
#include "server/agent_socket.h"
#include "support/agent_exchange.h"
#include "support/engine_test.h"
#include "support/http_client.h"
#include "support/proc_view.h"
#include "support/wait_until.h"

namespace asio = boost::asio;

namespace pelk::test {
namespace {

const std::string kUnknownCaller = R"({"allow":false,"reason":"The engine doesn't know you."})" "\n";
const std::string kHook = R"({"agent":"nobody","event":{"hook_event_name":"PreToolUse"},"op":"hook","token":"t"})" "\n";

std::string refusal_line(const std::string& text) {
  return dump_json(Json{{"allow", false}, {"ok", false}, {"reason", text}, {"text", text}}) + "\n";
}

// A hook or command kept waiting behind idle connections would be served
// only once one of them is let go at its 5 s first-byte deadline.
constexpr int64_t kAnsweredMs = 4500;

// How long `f` took, in ms.
template <class F>
int64_t time_ms(F f) {
  int64_t t0 = steady_ms();
  f();
  return steady_ms() - t0;
}

class AgentFloodTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    agents_ = agents_port(engine_->pid(), port_);
    ASSERT_NE(agents_, 0);
    idle_kib_ = rss_kib(engine_->pid());
    ASSERT_GT(idle_kib_, 0);
  }
  // A hook and a signed-in "state" are each answered, in time.
  void expect_answered_in_time(const std::string& when) {
    std::string reply;
    EXPECT_LT(time_ms([&] { reply = agent_exchange(agents_, kHook); }), kAnsweredMs) << "hook, " << when;
    EXPECT_EQ(reply, kUnknownCaller) << when;
    int status = 0;
    EXPECT_LT(time_ms([&] { status = api(port_, token_, "state").status; }), kAnsweredMs) << "state, " << when;
    EXPECT_EQ(status, 200) << when;
  }
  // Growth of the engine's memory since SetUp, in MiB: now, or at its peak.
  // An engine under ThreadSanitizer (built with this test) also keeps the
  // sanitizer's shadow of what it writes, and copies a long line where it
  // grows: its growth counts at a quarter.
#if defined(__SANITIZE_THREAD__)
  static constexpr int kShadowShift = 2;
#else
  static constexpr int kShadowShift = 0;
#endif
  long grown_mib() { return (rss_kib(engine_->pid()) - idle_kib_) >> (10 + kShadowShift); }
  long peak_grown_mib() { return (status_kib(engine_->pid(), "VmHWM") - idle_kib_) >> (10 + kShadowShift); }

  uint16_t agents_ = 0;
  long idle_kib_ = 0;
};

TEST_F(AgentFloodTest, LongLinesWithoutTheirEndShareOneBudget) {
  // 8 lines of 40 MiB, 320 MiB in all, against 256 MiB for every line held.
  // (Each must arrive within the 30 s a line may take, on a busy machine too.)
  const int lines = 8;
  const std::string part = R"({"op":"hook","agent":"x","token":"y","event":")" + std::string(40u << 20, 'a');
  std::vector<Socket> held;
  for (int i = 0; i < lines; ++i) held.emplace_back(agents_);
  std::vector<std::thread> senders;
  for (auto& s : held) senders.emplace_back([&s, &part] { EXPECT_TRUE(s.send_all(part)); });
  for (auto& t : senders) t.join();
  ::usleep(500 * 1000);  // the engine reads what is still on its way
  EXPECT_LT(grown_mib(), 256) << "while the lines are held";
  expect_answered_in_time("while the lines are held");
  // Ended, each line is answered: read, or refused for the budget.
  std::string over = refusal_line(kLinesOverBudget);
  int refused = 0;
  for (auto& s : held) {
    ASSERT_TRUE(s.send_all("\"}\n"));
    std::string reply = read_to_end(s, 30000);
    EXPECT_TRUE(reply == kUnknownCaller || reply == over) << reply.substr(0, 200);
    refused += reply == over;
  }
  EXPECT_GT(refused, 0);
  EXPECT_LT(peak_grown_mib(), 300);
  held.clear();
  // With the budget free again, a line as long is read whole.
  EXPECT_EQ(agent_exchange(agents_, part + "\"}\n"), kUnknownCaller);
  EXPECT_TRUE(wait_until([&] { return grown_mib() < 64; })) << "the lines' memory goes back: " << grown_mib();
}

TEST_F(AgentFloodTest, LinesOfTinyValuesCostOnePass) {
  // Three lines of 16 MiB, each 5.6 million empty arrays (or objects): built
  // into values they would take gigabytes.
  std::vector<std::string> bodies;
  for (const char* tiny : {"[],", "{},", "[[]],"}) {
    std::string many;
    while (many.size() < (16u << 20)) many += tiny;
    bodies.push_back(R"({"agent":"x","event":[)" + many + R"(0],"op":"hook","token":"y"})" "\n");
  }
  std::vector<std::string> replies(bodies.size());
  std::vector<std::thread> senders;
  for (size_t i = 0; i < bodies.size(); ++i)
    senders.emplace_back([&, i] { replies[i] = agent_exchange(agents_, bodies[i], 30000); });
  // Meanwhile hooks go round every agents' thread, and none waits.
  int64_t slowest = 0;
  std::thread hooks([&] {
    for (int i = 0; i < 40; ++i) {
      std::string reply;
      slowest = std::max(slowest, time_ms([&] { reply = agent_exchange(agents_, kHook); }));
      EXPECT_EQ(reply, kUnknownCaller);
      ::usleep(20 * 1000);
    }
  });
  for (auto& t : senders) t.join();
  hooks.join();
  for (const auto& r : replies) EXPECT_EQ(r, kUnknownCaller);
  EXPECT_LT(slowest, kAnsweredMs);
  EXPECT_LT(peak_grown_mib(), 160) << "three lines of 16 MiB";
  expect_answered_in_time("after the lines");
  EXPECT_LT(grown_mib(), 64);
}

TEST_F(AgentFloodTest, IdleFloodUnderALowFileLimit) {
  // 256 open files: the web server may take 128, this socket 64.
  rlimit low{256, 256};
  ASSERT_EQ(::prlimit(engine_->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  rlimit mine{};
  ::getrlimit(RLIMIT_NOFILE, &mine);
  mine.rlim_cur = std::min<rlim_t>(mine.rlim_max, 2048);
  ::setrlimit(RLIMIT_NOFILE, &mine);
  // 400 connections that never send a byte, each reopened as soon as the engine closes it.
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::vector<std::thread> flood;
  for (int f = 0; f < 4; ++f) {
    flood.emplace_back([&] {
      std::vector<std::unique_ptr<Socket>> open;
      while (!stop) {
        while (open.size() < 100 && !stop) {
          auto s = std::make_unique<Socket>(agents_);
          if (!s->ok()) break;
          open.push_back(std::move(s));
          ++opened;
        }
        std::vector<pollfd> ends;
        for (auto& s : open) ends.push_back({s->fd(), POLLIN, 0});
        ::poll(ends.data(), ends.size(), 20);
        for (size_t i = ends.size(); i-- > 0;)
          if (ends[i].revents) open.erase(open.begin() + static_cast<ptrdiff_t>(i));  // closed by the engine
      }
    });
  }
  EXPECT_TRUE(wait_until([&] { return opened >= 400; })) << opened;
  int most = 0;
  for (int i = 0; i < 12; ++i) {
    expect_answered_in_time("during the flood, round " + std::to_string(i));
    most = std::max(most, open_descriptors(engine_->pid()));
    ::usleep(250 * 1000);
  }
  stop = true;
  for (auto& t : flood) t.join();
  EXPECT_LT(most, 192) << "a quarter of the allowance stays in reserve";
  // Unhurried, a connection that sends nothing goes after 5 s, without a
  // reply: well before the 30 s a whole line may take.
  Socket idle(agents_);
  ASSERT_TRUE(idle.ok());
  std::string got;
  int64_t lasted = time_ms([&] { got = read_to_end(idle, kEventWaitMs); });
  EXPECT_EQ(got, "");
  EXPECT_GE(lasted, 4000);
  EXPECT_LT(lasted, 25000);
  expect_answered_in_time("after the flood");
}

// A listener in this process with small limits, whose handler counts what
// reaches it: member "m" with token "t" is the only caller it knows.
class AgentRulesTest : public ::testing::Test {
 protected:
  void start(AgentSocketLimits limits, AgentPlaces places = {}) {
    AgentHandler h;
    h.radio = [this](std::string, std::string, std::vector<std::string> words)
        -> asio::awaitable<Result<std::string>> {
      ++reached;
      co_return std::to_string(words.size()) + " words";
    };
    h.vet = [this](std::string, std::string, Json event) -> asio::awaitable<HookDecision> {
      ++reached;
      // A slow call waits until the test lets slow calls go.
      if (json_string(event, "tool_name") == std::optional<std::string>("Slow")) {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!slow_go) {
          t.expires_after(std::chrono::milliseconds(5));
          co_await t.async_wait(asio::use_awaitable);
        }
      }
      co_return HookDecision{true, ""};
    };
    h.check_caller = [](const std::string& agent, const std::string& token) -> std::optional<std::string> {
      if (agent == "m" && token == "t") return std::nullopt;
      return "The engine doesn't know you.";
    };
    std::promise<std::string> addr;
    auto fut = addr.get_future();
    asio::co_spawn(io, agent_listener(h, [&addr](const std::string& a) { addr.set_value(a); }, limits, places),
                   asio::detached);
    runner = std::thread([this] { io.run(); });
    std::string a = fut.get();
    port = static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }
  void TearDown() override {
    io.stop();
    if (runner.joinable()) runner.join();
  }
  std::string hook(const std::string& agent, const std::string& event) {
    return R"({"agent":")" + agent + R"(","event":)" + event + R"(,"op":"hook","token":"t"})" "\n";
  }
  asio::io_context io;
  std::thread runner;
  uint16_t port = 0;
  std::atomic<int> reached{0};
  std::atomic<bool> slow_go{false};
};

TEST_F(AgentRulesTest, TheCallerIsCheckedBeforeTheEventIsRead) {
  start({});
  std::string many = "[";
  for (int i = 0; i < 300000; ++i) many += "0,";
  many += "0]";
  const std::string allow = R"({"allow":true,"reason":""})" "\n";
  struct Case {
    const char* what;
    std::string line;
    std::string reply;
    int reached;
  } cases[] = {
      {"known, a few values", hook("m", R"({"tool_name":"Read"})"), allow, 1},
      {"known, too many values", hook("m", many), refusal_line(kTooManyValues), 0},
      {"unknown, too many values", hook("z", many), kUnknownCaller, 0},
      {"unknown, escaped names", R"({"\u0061gent":"z","op":"\u0068ook","event":)" + many + "}\n", kUnknownCaller, 0},
      {"unknown radio", R"({"agent":"z","args":["crew"],"op":"cli","token":"t"})" "\n",
       R"({"ok":false,"text":"The engine doesn't know you."})" "\n", 0},
      {"known radio", R"({"agent":"m","args":["todo",5,"list"],"op":"cli","token":"t"})" "\n",
       R"({"ok":true,"text":"2 words"})" "\n", 1},
      {"broken, before any caller", hook("m", "[1,,2]"), refusal_line("Unreadable request."), 0},
  };
  for (const auto& c : cases) {
    reached = 0;
    EXPECT_EQ(agent_exchange(port, c.line), c.reply) << c.what;
    EXPECT_EQ(reached.load(), c.reached) << c.what;
  }
}

TEST_F(AgentRulesTest, OverTheBudgetALineIsRefusedAndTheNextFits) {
  AgentSocketLimits limits;
  limits.opening = 4u << 10;
  limits.shared_lines = 512u << 10;
  start(limits);
  // One line that never ends holds most of the budget.
  std::optional<Socket> holder(port);
  ASSERT_TRUE(holder->send_all(R"({"op":"hook","event":")" + std::string(300u << 10, 'a')));
  ASSERT_TRUE(wait_until([&] { return queued_on(::getpid(), port) == 0; })) << "the listener read it all";
  std::string line = hook("m", R"({"tool_name":")" + std::string(200u << 10, 'b') + R"("})");
  EXPECT_EQ(agent_exchange(port, line), refusal_line(kLinesOverBudget));
  // Its opening bytes are every line's own: a small hook still fits.
  EXPECT_EQ(agent_exchange(port, hook("m", R"({"tool_name":"Read"})")), R"({"allow":true,"reason":""})" "\n");
  holder.reset();
  // Once the listener has seen the holder go, the line fits.
  std::string reply;
  wait_until([&] { return (reply = agent_exchange(port, line)) != refusal_line(kLinesOverBudget); });
  EXPECT_EQ(reply, R"({"allow":true,"reason":""})" "\n");
}

TEST_F(AgentRulesTest, AtTheCapTheLongestReadingGoesAndAnsweredCallsStay) {
  AgentSocketLimits limits;
  limits.max_connections = 4;
  start(limits);
  // Four idle connections fill the cap; a hook lets the oldest go.
  std::vector<Socket> idle;
  for (int i = 0; i < 4; ++i) {
    idle.emplace_back(port);
    ASSERT_TRUE(wait_until([&] { return connections_on(::getpid(), port) == i + 1; })) << "accepted in turn";
  }
  EXPECT_EQ(agent_exchange(port, hook("m", R"({"tool_name":"Read"})"), kEventWaitMs),
            R"({"allow":true,"reason":""})" "\n");
  std::string b;
  EXPECT_EQ(idle[0].read_some(b, kEventWaitMs), 0) << "the oldest idle connection is closed";
  EXPECT_EQ(idle[3].read_some(b, 0), -1) << "the newest stays";
  idle.clear();
  ASSERT_TRUE(wait_until([&] { return connections_on(::getpid(), port) == 0; }));
  // Four calls that wait on their answer keep their places: a fifth waits for one of them.
  reached = 0;
  std::vector<std::string> slow(4);
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i)
    callers.emplace_back(
        [&, i] { slow[i] = agent_exchange(port, hook("m", R"({"tool_name":"Slow"})"), kEventWaitMs); });
  EXPECT_TRUE(wait_until([&] { return reached == 4; }));
  auto fifth = std::async(std::launch::async, [&] {
    return agent_exchange(port, hook("m", R"({"tool_name":"Read"})"), kEventWaitMs);
  });
  bool waited = fifth.wait_for(std::chrono::milliseconds(500)) == std::future_status::timeout;
  slow_go = true;
  EXPECT_EQ(fifth.get(), R"({"allow":true,"reason":""})" "\n");
  for (auto& t : callers) t.join();
  for (const auto& r : slow) EXPECT_EQ(r, R"({"allow":true,"reason":""})" "\n");
  EXPECT_TRUE(waited) << "answered while the four held the cap";
}

TEST_F(AgentRulesTest, IdleConnectionsGoWhileEveryConnectionThreadIsBusy) {
  // The one thread that serves requests is held busy: only the listener runs.
  asio::io_context busy;
  auto guard = asio::make_work_guard(busy);
  std::atomic<bool> held{true};
  asio::post(busy, [&] {
    while (held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::thread busy_thread([&] { busy.run(); });
  AgentSocketLimits limits;
  limits.max_connections = 4;
  start(limits, AgentPlaces{[&]() -> asio::any_io_executor { return busy.get_executor(); }, std::nullopt});
  // Eight connections that send nothing: the four oldest are let go for the four newest.
  std::vector<Socket> idle;
  for (int i = 0; i < 8; ++i) idle.emplace_back(port);
  std::string b;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(idle[i].read_some(b, kEventWaitMs), 0) << "connection " << i;
  ASSERT_TRUE(wait_until([&] { return connections_on(::getpid(), port) == 4; }));
  for (int i = 4; i < 8; ++i) EXPECT_EQ(idle[i].read_some(b, 0), -1) << "connection " << i;
  // A hook gets in at once, and is answered when its thread is free.
  auto answer = std::async(std::launch::async, [&] {
    return agent_exchange(port, hook("m", R"({"tool_name":"Read"})"), kEventWaitMs);
  });
  EXPECT_EQ(idle[4].read_some(b, kEventWaitMs), 0) << "let go for the hook";
  held = false;
  EXPECT_EQ(answer.get(), R"({"allow":true,"reason":""})" "\n");
  io.stop();
  runner.join();
  guard.reset();
  busy.stop();
  busy_thread.join();
}

}  // namespace
}  // namespace pelk::test
