// The agents' socket and the hook and radio clients, with the real `pelk`
// program as the client and an in-process listener on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "commands/vetting.h"
#include "main/agent_client.h"
#include "main/usage.h"
#include "server/agent_socket.h"

namespace asio = boost::asio;
using namespace pelk;

namespace {

// A listener whose handler records what it was given and answers as told.
class AgentSocketTest : public ::testing::Test {
 protected:
  // The handler runs on the runner thread while the tests read what it saw from the main thread,
  // so it writes the seen fields under m.
  void SetUp() override {
    AgentHandler h;
    h.radio = [this](std::string agent, std::string token, std::vector<std::string> words)
        -> asio::awaitable<Result<std::string>> {
      {
        std::lock_guard<std::mutex> g(m);
        seen_agent = agent;
        seen_token = token;
        seen_words = words;
      }
      // A last word of "fail" makes the radio answer with an error;
      // RadioPassesEveryWordAndPrintsTheReply expects that text on standard output and exit code
      // 1.
      if (!words.empty() && words.back() == "fail") co_return Error("No such todo.");
      co_return std::string(10000, 'x') + "|" + (words.empty() ? "" : words.back());
    };
    h.vet = [this](std::string agent, std::string token, Json event) -> asio::awaitable<HookDecision> {
      {
        std::lock_guard<std::mutex> g(m);
        seen_agent = agent;
        seen_event = event;
      }
      auto tool = json_string(event, "tool_name").value_or("");
      // "Slow" waits 700 ms, longer than the 500 ms read timeout below.
      // HookWaitsAsLongAsTheEngineDecides still expects an allow, so the timeout must not end a
      // connection while its vetting runs.
      if (tool == "Slow") {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(700));
        co_await t.async_wait(asio::use_awaitable);
        co_return HookDecision{true, ""};
      }
      if (tool == "Read") co_return HookDecision{true, ""};
      // Every tool other than Read and Slow is denied. The reason has quotes in it, so the test
      // sees them escaped in the printed JSON line.
      co_return HookDecision{false, "Look-lane members can't \"edit\"."};
    };
    AgentSocketLimits limits;
    // This is the 64 KiB line limit that too_large_sentence(1 << 16) names. The 70000-space
    // request in RefusalsAndLimits goes over it.
    limits.max_line = 1 << 16;
    // An unfinished request with the write side left open gets no reply; raw_exchange reads until
    // end of stream, so it returns only after the listener gives up and closes the connection.
    limits.read_timeout_ms = 500;
    // The listener reports the address it bound through this callback. SetUp blocks on the future,
    // so no test connects before the listener is up.
    std::promise<std::string> addr;
    auto fut = addr.get_future();
    asio::co_spawn(
        io, agent_listener(h, [&addr](const std::string& a) { addr.set_value(a); }, limits), asio::detached);
    // The io_context runs on its own thread so the pelk subprocesses and raw sockets in the test
    // thread can talk to it synchronously.
    runner = std::thread([this] { io.run(); });
    sock = fut.get();
  }
  void TearDown() override {
    // stop makes run return even though the listener coroutine is still pending, so the join does
    // not hang.
    io.stop();
    runner.join();
  }

  // Runs `pelk` with the agent environment; gives exit code and standard output.
  std::pair<int, std::string> run_pelk(std::vector<std::string> args, const std::string& input = "",
                                       const std::string& sock_env = "") {
    // The child gets this process's environment with the three agent variables overridden.
    // sock_env lets a test point pelk at a dead or non-loopback address.
    SpawnOptions o;
    o.argv = {PELK_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto env = environment_map();
    env["PELK_SOCK"] = sock_env.empty() ? sock : sock_env;
    env["PELK_AGENT"] = "member-1";
    env["PELK_TOKEN"] = "secret-token";
    o.env = environment_list(env);
    auto r = run_process(o, input);
    EXPECT_TRUE(r.ok());
    // Standard error is kept for the tests that check pelk's messages.
    last_err = r->err;
    return {r->status.code, r->out};
  }

  // Sends raw bytes on a fresh connection and reads to the end of the stream.
  std::string raw_exchange(const std::string& bytes, bool shut_write = true) {
    auto a = parse_sock_addr(sock);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a->addr), a->len), 0);
    // MSG_NOSIGNAL turns a write to a closed peer into an error rather than a SIGPIPE that would
    // end the test program.
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    // The half-close ends the request for cases without a trailing line feed. With shut_write
    // false, the listener only ever sees an unfinished request.
    if (shut_write) ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  }

  asio::io_context io;
  std::thread runner;
  std::string sock;
  std::mutex m;
  std::string seen_agent, seen_token, last_err;
  std::vector<std::string> seen_words;
  Json seen_event;
};

// The exact line the hook prints for an allow, trailing line feed included, compared byte for
// byte.
const std::string kAllow = "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"allow\"}}\n";

// reason_json must already be an encoded JSON string, with its quotes and escapes.
std::string deny_line(const std::string& reason_json) {
  return "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"deny\","
         "\"permissionDecisionReason\":" +
         reason_json + "}}\n";
}

// Only 127.x addresses and [::1] with a port from 1 to 65535 pass, and surrounding whitespace is
// allowed. Host names, the IPv4-mapped form, a missing "tcp:" prefix, port 0 and port 70000 are
// refused.
TEST(SockAddr, OnlyLoopbackWithAPort) {
  struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"tcp:127.0.0.1:4000", true},  {"tcp:127.0.0.2:4000", true}, {"tcp:[::1]:4000", true},
      {"  tcp:127.0.0.1:4000\n", true}, {"tcp:10.0.0.5:4000", false}, {"tcp:127.0.0.1:0", false},
      {"tcp:[::2]:4000", false},     {"tcp:localhost:4000", false}, {"127.0.0.1:4000", false},
      {"", false},                   {"tcp:127.0.0.1:70000", false}, {"tcp:[::ffff:127.0.0.1]:4000", false},
  };
  // Only whether a parse succeeds is checked, not the address it yields.
  for (auto& c : cases) EXPECT_EQ(parse_sock_addr(c.text).has_value(), c.ok) << c.text;
}

TEST_F(AgentSocketTest, HookPrintsTheEnginesDecisionByteForByte) {
  // Words after "hook" are ignored; the event comes from standard input.
  auto [code, out] = run_pelk({"hook", "ignored", "words"}, R"({"tool_name":"Read","tool_input":{}})");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, kAllow);
  EXPECT_EQ(seen_agent, "member-1");
  EXPECT_EQ(seen_event["tool_name"], "Read");

  std::tie(code, out) = run_pelk({"hook"}, R"({"tool_name":"Write"})");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, deny_line(R"("Look-lane members can't \"edit\".")"));
}

TEST_F(AgentSocketTest, HookDeniesWhenTheEngineCannotVet) {
  const std::string no_engine = deny_line("\"The PELK engine isn't answering. Nothing passes until it's back.\"");
  // Not JSON: the engine is not asked.
  auto [code, out] = run_pelk({"hook"}, "not json");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, no_engine);
  // No request reached the listener, so the field still holds its initial null.
  EXPECT_TRUE(seen_event.is_null());
  // No engine at the address, or an address that isn't loopback.
  for (const char* s : {"tcp:127.0.0.1:1", "tcp:10.0.0.5:4000"}) {
    std::tie(code, out) = run_pelk({"hook"}, "{}", s);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, no_engine) << s;
  }
}

TEST_F(AgentSocketTest, HookWaitsAsLongAsTheEngineDecides) {
  auto [code, out] = run_pelk({"hook"}, R"({"tool_name":"Slow"})");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, kAllow);
}

// A help flag in any position after the command word gets the usage on standard output, exit code
// 0 and nothing on standard error.
TEST_F(AgentSocketTest, RadioWordsAskingForHelpGetTheUsageNotTheEngine) {
  for (std::vector<std::string> words : {std::vector<std::string>{"todo", "add", "-h"},
                                         {"order", "x", "--help"}, {"squad", "-h"}, {"bottle", "--help"}}) {
    auto [code, out] = run_pelk(words);
    EXPECT_EQ(code, 0) << words[0];
    EXPECT_EQ(out, usage_text()) << words[0];
    EXPECT_EQ(last_err, "") << words[0];
  }
  std::lock_guard<std::mutex> g(m);
  EXPECT_TRUE(seen_words.empty()) << "the engine was asked";
}

TEST_F(AgentSocketTest, RadioPassesEveryWordAndPrintsTheReply) {
  // "-x" is passed on as a word, not taken as an option of pelk.
  auto [code, out] = run_pelk({"todo", "add", "fix", "the", "-x", "flag"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen_words, (std::vector<std::string>{"todo", "add", "fix", "the", "-x", "flag"}));
  EXPECT_EQ(seen_token, "secret-token");
  EXPECT_EQ(out, std::string(10000, 'x') + "|flag\n");  // longer than one read buffer

  std::tie(code, out) = run_pelk({"bottle", "fail"});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "No such todo.\n");

  // Unlike the hook, which exits 0 with a deny, a radio call to an unreachable engine exits 1 and
  // writes to standard error only.
  std::tie(code, out) = run_pelk({"crew"}, "", "tcp:127.0.0.1:1");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(last_err, "The PELK engine isn't answering. Is the app running?\n");
}

// Refusals carry the hook's fields (allow, reason) and the radio's (ok, text), so either client
// can read them.
TEST_F(AgentSocketTest, RefusalsAndLimits) {
  const std::string unreadable =
      "{\"allow\":false,\"ok\":false,\"reason\":\"Unreadable request.\",\"text\":\"Unreadable request.\"}\n";
  const std::string unknown =
      "{\"allow\":false,\"ok\":false,\"reason\":\"Unknown request.\",\"text\":\"Unknown request.\"}\n";
  EXPECT_EQ(raw_exchange("{}\n"), unknown);
  // "op" is matched case-sensitively: "HOOK" is unknown, not a hook request.
  EXPECT_EQ(raw_exchange("{\"op\":\"HOOK\"}\n"), unknown);
  EXPECT_EQ(raw_exchange("nope\n"), unreadable);
  // An empty stream counts as unreadable, not unknown.
  EXPECT_EQ(raw_exchange(""), unreadable);
  // Words that are not texts are skipped.
  EXPECT_EQ(raw_exchange(R"({"op":"cli","args":["todo",5,"list"]})"), "{\"ok\":true,\"text\":\"" +
                                                                            std::string(10000, 'x') + "|list\"}\n");
  EXPECT_EQ(seen_words, (std::vector<std::string>{"todo", "list"}));
  // The request named no agent, so the radio got an empty one.
  EXPECT_EQ(seen_agent, "");
  // A hook request without an event reaches the vetting with null.
  raw_exchange(R"({"op":"hook"})");
  EXPECT_TRUE(seen_event.is_null());
  // Invalid UTF-8 and a request that never ends get no reply.
  EXPECT_EQ(raw_exchange("{\"op\":\"cli\",\"args\":[\"\xff\"]}\n"), "");
  EXPECT_EQ(raw_exchange("{\"op\":", false), "");
  // An over-long line is read to its end and refused with the limit named.
  std::string too_large = too_large_sentence(1 << 16);
  EXPECT_EQ(too_large, "The request is over 64 KiB, more than the engine reads at once. Send it in smaller pieces.");
  // 70000 spaces go past the 65536-byte limit before the line feed; the listener reads to the
  // line's end and then refuses it.
  EXPECT_EQ(raw_exchange(std::string(70000, ' ') + "{}\n"), dump_json(Json{{"allow", false}, {"ok", false},
                                                                            {"reason", too_large}, {"text", too_large}}) + "\n");
}

}  // namespace
