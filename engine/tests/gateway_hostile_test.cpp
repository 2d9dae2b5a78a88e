// The engine's doors under hostile input, on a real `pelk serve`: requests,
// lines and floods that a local program could send without the token. After
// each the engine must still answer "state" with nothing lost.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "main/agent_client.h"
#include "server/http_limits.h"
#include "support/agent_exchange.h"
#include "support/engine_test.h"
#include "support/http_client.h"
#include "support/proc_view.h"
#include "support/temp_dir.h"

namespace pelk::test {
namespace {

const std::string kUnreadable =
    R"({"allow":false,"ok":false,"reason":"Unreadable request.","text":"Unreadable request."})" "\n";
const std::string kUnknownCaller = R"({"allow":false,"reason":"The engine doesn't know you."})" "\n";
const std::string kHook = R"({"agent":"nobody","event":{"hook_event_name":"PreToolUse"},"op":"hook","token":"t"})" "\n";

class HostileTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    auto r = api(port_, token_, "task.add", R"({"title":"keep me"})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The engine is up, answers "state", and still holds the todo of SetUp.
  void expect_intact() {
    auto r = api(port_, token_, "state");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = parse_json(r.body);
    ASSERT_TRUE(j);
    bool kept = false;
    for (const auto& t : (*j)["tasks"]) kept = kept || t["title"] == "keep me";
    EXPECT_TRUE(kept) << r.body;
    EXPECT_TRUE(engine_->still_running_after(0));
  }
  std::string head(const std::string& method, const std::string& target, const std::string& fields,
                   bool signed_in) {
    return method + " " + target + " HTTP/1.1\r\n" + host_field(port_) +
           (signed_in ? "Authorization: Bearer " + token_ + "\r\n" : std::string()) + fields + "\r\n";
  }
};

TEST_F(HostileTest, ChunkedTrailersShareTheHeadAllowance) {
  for (bool signed_in : {true, false}) {
    for (size_t size : {size_t(65534), size_t(40000), size_t(70000)}) {
      Socket s(port_);
      std::string req = head("POST", "/api/state", "Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n",
                             signed_in) +
                        "2\r\n{}\r\n0\r\nX-Pad: " + std::string(size, 'a') + "\r\n\r\n";
      ASSERT_TRUE(s.send_all(req));
      std::string buf;
      auto r = read_reply(s, buf);
      EXPECT_EQ(r.status, signed_in ? 431 : 401) << size;
      EXPECT_EQ(read_to_end(s), "") << "closed after the refusal";
    }
  }
  // Many small trailer lines are capped the same way.
  Socket s(port_);
  ASSERT_TRUE(s.send_all(head("POST", "/api/state", "Transfer-Encoding: chunked\r\n", true) + "0\r\n"));
  std::string line = "X-A: " + std::string(100, 'b') + "\r\n", lines;
  for (int i = 0; i < 2000; ++i) lines += line;
  s.send_all(lines);  // may break off once the engine has answered
  std::string buf;
  EXPECT_EQ(read_reply(s, buf).status, 431);
  // A small trailer is fine.
  Socket ok(port_);
  ASSERT_TRUE(ok.send_all(head("POST", "/api/state", "Transfer-Encoding: chunked\r\nConnection: close\r\n", true) +
                          "0\r\nX-Small: 1\r\n\r\n"));
  std::string okbuf;
  EXPECT_EQ(read_reply(ok, okbuf).status, 200);
  expect_intact();
}

TEST_F(HostileTest, FramingFaultsAreAnsweredThenClosed) {
  const std::string smuggled = "GET /api/state?token=" + token_ + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string te = "Transfer-Encoding: ";
  auto post = [&](const std::string& fields, const std::string& body, bool signed_in = true) {
    return head("POST", "/api/state", fields, signed_in) + body;
  };
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"gzip", post(te + "gzip\r\n", "5\r\nhello\r\n0\r\n\r\n"), 501},
      {"gzip then chunked", post(te + "gzip, chunked\r\n", "0\r\n\r\n"), 501},
      {"gzip without sign-in", post(te + "gzip\r\n", "xxxx", false), 501},
      {"chunked twice in one field", post(te + "chunked, chunked\r\n", "0\r\n\r\n"), 400},
      {"chunked in two fields", post(te + "chunked\r\n" + te + "chunked\r\n", "0\r\n\r\n"), 400},
      {"chunked with a length", post(te + "chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"), 400},
      {"chunked on HTTP/1.0",
       "POST /api/state HTTP/1.0\r\nAuthorization: Bearer " + token_ + "\r\n" + te + "chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunk size not hex", post(te + "chunked\r\n", "zz\r\nab\r\n0\r\n\r\n"), 400},
      {"chunk size too long", post(te + "chunked\r\n", "1234567890abcdef01\r\nab\r\n0\r\n\r\n"), 400},
      {"chunk without its line end", post(te + "chunked\r\n", "2\r\nabXY0\r\n\r\n"), 400},
      {"head too large", head("GET", "/api/state", "X-Big: " + std::string(40000, 'c') + "\r\n", true), 431},
      {"broken request line", "GET /api/state HTTP/9.9\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Socket s(port_);
    ASSERT_TRUE(s.send_all(c.request + smuggled)) << c.what;
    std::string all = read_to_end(s);
    std::string buf = all;
    auto r = read_reply(s, buf);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << all.substr(0, 200);
    // The bytes after the fault are never taken for a second request.
    EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << c.what << "\n" << all.substr(0, 400);
  }
  expect_intact();
}

TEST_F(HostileTest, UnsignedBodiesAreRefusedBeforeTheyAreRead) {
  long idle = rss_kib(engine_->pid());
  ASSERT_GT(idle, 0);
  const size_t body = 30u << 20;
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int i = 0; i < 16; ++i) {
    senders.emplace_back([&, i] {
      Socket s(port_);
      std::string fields = "Content-Type: application/json\r\nContent-Length: " + std::to_string(body) + "\r\n";
      if (i % 2) fields += "Origin: http://evil.example\r\n";  // with an Origin the engine refuses, token or not
      if (!s.send_all(head("POST", "/api/task.add", fields, i % 2 == 1))) return;
      // The refusal comes while the body is still on its way.
      std::string chunk(1u << 20, '[');
      std::string buf;
      for (size_t sent = 0; sent < body; sent += chunk.size()) {
        if (s.read_some(buf, 0) > 0) break;
        if (!s.send_all(chunk)) break;
      }
      auto r = read_reply(s, buf);
      if (r.status == 401 && r.body == R"({"error":"Not signed in to the engine."})") ++refused;
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(refused.load(), 16);
  long after = rss_kib(engine_->pid());
  EXPECT_LT(after - idle, 64 * 1024) << "idle " << idle << " KiB, after " << after << " KiB";
  // A signed-in body of the same kind is read.
  auto r = api(port_, token_, "task.add", R"({"title":"read"})");
  EXPECT_EQ(r.status, 200) << r.body;
  expect_intact();
}

TEST_F(HostileTest, DeepNestingOnBothDoors) {
  const int deep = 300000;
  std::string nest = std::string(deep, '[') + std::string(deep, ']');
  uint16_t agents = agents_port(engine_->pid(), port_);
  ASSERT_NE(agents, 0);
  EXPECT_EQ(agent_exchange(agents, R"({"op":"hook","event":)" + nest + "}\n"), kUnreadable);
  EXPECT_EQ(agent_exchange(agents, R"({"op":"cli","args":)" + nest + "}\n"), kUnreadable);
  // Nesting far beyond real tool input, but within the limit, is read.
  std::string fair = std::string(kJsonDepthLimit - 3, '[') + std::string(kJsonDepthLimit - 3, ']');
  EXPECT_EQ(agent_exchange(agents, R"({"agent":"nobody","event":{"hook_event_name":"PreToolUse","tool_input":)" + fair +
                                       R"(},"op":"hook","token":"t"})" "\n"),
            kUnknownCaller);
  // In a command body: unreadable, so the command runs with {} and refuses.
  auto r = api(port_, token_, "crew.say", R"({"id":"x","text":"hi","images":)" + nest + "}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"Nothing to send."})");
  r = api(port_, token_, "settings.set", R"({"key":"ship","value":"Deep","x":)" + fair + "}");
  EXPECT_EQ(r.status, 200) << r.body;
  expect_intact();
}

TEST_F(HostileTest, WebSocketKeyMustBeSixteenBytesOfBase64) {
  struct Case {
    std::string key;
    int status;
  } cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", 101},
      {"AAAAAAAAAAAAAAAAAAAAAA==", 101},
      {"", 400},
      {"x", 400},
      {"dGhlIHNhbXBsZSBub25jZQ", 400},        // no padding
      {"dGhlIHNhbXBsZSBub25jZR==", 400},      // 16 bytes and stray bits
      {"dGhlIHNhbXBsZSBub25jZQ==AA", 400},    // more than 16 bytes
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAA=", 400},  // 20 bytes
      {"dGhlIHNhbXBsZSBub25j*Q==", 400},      // not base64
  };
  for (const auto& c : cases) {
    Socket s(port_);
    std::string req = head("GET", "/ws?token=" + token_,
                           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: " + c.key + "\r\n",
                           false);
    ASSERT_TRUE(s.send_all(req));
    std::string buf;
    EXPECT_EQ(read_reply(s, buf, false, kEventWaitMs).status, c.status) << "[" << c.key << "]";
  }
  expect_intact();
}

// A WebSocket client's frames that break the protocol or the size limit: the
// session is closed with the code that says why, and the engine goes on.
TEST_F(HostileTest, BrokenWebSocketFramesCloseTheSession) {
  // A client frame: FIN and opcode, then the declared length, masked with a zero key.
  auto frame = [](uint8_t first, uint64_t declared, const std::string& payload) {
    std::string f(1, static_cast<char>(first));
    if (declared < 126) {
      f += static_cast<char>(0x80 | declared);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((declared >> (8 * i)) & 0xff);
    }
    return f + std::string(4, '\0') + payload;
  };
  struct Case {
    std::string bytes;
    int code;
    const char* what;
  } cases[] = {
      {frame(0x81, uint64_t{1} << 62, "abc"), 1009, "a text frame declaring 4 EiB"},
      {frame(0x82, 64u << 20, ""), 1009, "a binary frame declaring 64 MiB, none of it sent"},
      {frame(0x09, 2, "hi"), 1002, "a ping without FIN (a fragmented control frame)"},
      {frame(0x89, 200, std::string(200, 'p')), 1002, "a ping of 200 bytes"},
      {std::string("\x81\x05hello", 7), 1002, "an unmasked frame"},
      {frame(0x80, 1, "x"), 1002, "a continuation with nothing to continue"},
      {frame(0x83, 1, "x"), 1002, "a reserved opcode"},
      {frame(0x81, 3, "\xff\xfe\xfd"), 1007, "a text frame of invalid UTF-8"},
  };
  for (const auto& c : cases) {
    Socket s(port_);
    ASSERT_TRUE(s.send_all(head("GET", "/ws?token=" + token_,
                                "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
                                false)));
    std::string in;
    while (in.find("\r\n\r\n") == std::string::npos)
      ASSERT_GT(s.read_some(in, kEventWaitMs), 0) << c.what;
    ASSERT_EQ(in.rfind("HTTP/1.1 101", 0), 0u) << in;
    in.erase(0, in.find("\r\n\r\n") + 4);
    ASSERT_TRUE(s.send_all(c.bytes)) << c.what;
    in += read_to_end(s);
    // The server's frames (unmasked, short) up to its close frame and its code.
    int code = -1;
    for (size_t i = 0; i + 2 <= in.size() && code < 0;) {
      size_t n = static_cast<uint8_t>(in[i + 1]) & 0x7f, at = i + 2;
      if (n == 126) {
        n = (static_cast<uint8_t>(in[at]) << 8) | static_cast<uint8_t>(in[at + 1]);
        at += 2;
      }
      if ((in[i] & 0x0f) == 0x08 && n >= 2 && at + 2 <= in.size())
        code = (static_cast<uint8_t>(in[at]) << 8) | static_cast<uint8_t>(in[at + 1]);
      i = at + n;
    }
    EXPECT_EQ(code, c.code) << c.what;
  }
  expect_intact();
}

TEST_F(HostileTest, LargeAgentLinesAreAnsweredWithTheirSize) {
  uint16_t agents = agents_port(engine_->pid(), port_);
  ASSERT_NE(agents, 0);
  std::string sock = "tcp:127.0.0.1:" + std::to_string(agents);
  auto hook = [&](const std::string& input) {
    SpawnOptions o;
    o.argv = {PELK_BIN, "hook"};
    o.env = child_env({{"PELK_SOCK", sock}, {"PELK_AGENT", "nobody"}, {"PELK_TOKEN", "t"}});
    o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = true;
    auto r = run_process(o, input, 4 * kEventWaitMs);  // 65 MiB through a busy machine
    return r ? r->out : std::string();
  };
  auto deny = [](const std::string& reason) {
    return R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":)" +
           dump_json(Json(reason)) + "}}\n";
  };
  // A write of 8 MiB is vetted as usual.
  std::string write8 = dump_json(Json{{"agent", "nobody"},
                                      {"event", {{"hook_event_name", "PreToolUse"}, {"tool_name", "Write"},
                                                 {"tool_input", {{"content", std::string(8u << 20, 'w')}}}}},
                                      {"op", "hook"},
                                      {"token", "t"}});
  EXPECT_EQ(agent_exchange(agents, write8 + "\n"), kUnknownCaller);
  // Over 64 MiB: the hook tells the agent why.
  std::string write65 = dump_json(Json{{"hook_event_name", "PreToolUse"}, {"tool_name", "Write"},
                                       {"tool_input", {{"file_path", "a"}, {"content", std::string(65u << 20, 'w')}}}});
  EXPECT_EQ(hook(write65),
            deny("The request is over 64 MiB, more than the engine reads at once. Send it in smaller pieces."));
  expect_intact();
}

TEST_F(HostileTest, DeletedDatabaseRefusesWritesAndKeepsServingReads) {
  std::filesystem::path db = tmp_ / "data" / "pelk.db";
  ASSERT_TRUE(std::filesystem::remove(db));
  auto r = api(port_, token_, "task.add", R"({"title":"lost"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"The database file was removed; restart the engine."})");
  r = api(port_, token_, "settings.set", R"({"key":"ship","value":"Gone"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"The database file was removed; restart the engine."})");
  // Reads still come from the open file.
  auto state = parse_json(api(port_, token_, "state").body);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["tasks"].size(), 1u);
  EXPECT_EQ((*state)["tasks"][0]["title"], "keep me");
  EXPECT_EQ((*state)["settings"]["ship"], "PELK");
}

// Engines started under a low allowance of open files.
class FloodTest : public ::testing::Test {
 protected:
  // Starts `pelk serve` through prlimit with soft and hard limits of `files`.
  void start(int files) {
    std::vector<std::string> args = {"--nofile=" + std::to_string(files) + ":" + std::to_string(files), PELK_BIN,
                                     "serve", "--port", "0", "--data", (tmp_ / "data").string(), "--exit-with-stdin"};
    SpawnOptions o;
    o.argv = {"prlimit"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = true;
    ignore_sigpipe();
    auto c = spawn_process(o);
    ASSERT_TRUE(c.ok());
    child_ = *c;
    std::string out;
    ASSERT_TRUE(read_until(child_.out_fd, out, 15000, [](const std::string& b) { return b.find('\n') != b.npos; }));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(:(\d+)/#token=(\S+))")));
    port_ = static_cast<uint16_t>(std::stoi(m[1]));
    token_ = m[2];
    ASSERT_TRUE(wait_start_scan(port_, token_));
    agents_ = agents_port(child_.pid, port_);
    ASSERT_NE(agents_, 0);
  }
  void TearDown() override {
    if (child_.pid > 0) {
      ::kill(child_.pid, SIGKILL);
      wait_process(child_.pid);
    }
    for (int fd : {child_.in_fd, child_.out_fd, child_.err_fd})
      if (fd >= 0) ::close(fd);
  }
  // Opens `n` connections to the web server that never send a byte.
  std::vector<Socket> idle_connections(int n) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < static_cast<rlim_t>(n + 64)) {
      lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, n + 64);
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    std::vector<Socket> v;
    for (int i = 0; i < n; ++i) v.emplace_back(port_);
    return v;
  }
  bool running() { return ::kill(child_.pid, 0) == 0 && ::waitpid(child_.pid, nullptr, WNOHANG) == 0; }
  TempDir tmp_;
  Child child_;
  uint16_t port_ = 0, agents_ = 0;
  std::string token_;
};

TEST_F(FloodTest, IdleConnectionsGiveWayToCommandsAndHooks) {
  start(256);  // room for 128 web connections
  // Answered before the first idle connection's head deadline could have let
  // any go: the engine let them go for the new ones.
  int64_t t0 = steady_ms();
  auto flood = idle_connections(600);
  EXPECT_EQ(agent_exchange(agents_, kHook), kUnknownCaller);
  EXPECT_EQ(api(port_, token_, "state").status, 200);
  EXPECT_LT(steady_ms() - t0, std::chrono::duration_cast<std::chrono::milliseconds>(kHeadDeadline).count())
      << "idle connections are let go for new ones";
  EXPECT_TRUE(running());
}

TEST_F(FloodTest, OutOfDescriptorsBothListenersWaitAndGoOn) {
  start(4096);
  // The allowance shrinks under the running engine, and idle agents'
  // connections take what is left: both listeners' accepts fail with EMFILE.
  rlimit low{64, 64};
  ASSERT_EQ(::prlimit(child_.pid, RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<Socket> flood;
  for (int i = 0; i < 100; ++i) flood.emplace_back(agents_);
  std::vector<Socket> web = idle_connections(50);
  ::usleep(1500 * 1000);
  EXPECT_TRUE(running());
  // Once they go, the next hook and command are served.
  flood.clear();
  web.clear();
  EXPECT_EQ(agent_exchange(agents_, kHook), kUnknownCaller);
  EXPECT_EQ(api(port_, token_, "state").status, 200);
  EXPECT_TRUE(running());
}

TEST_F(FloodTest, NoDescriptorLeftTheAgentsSocketWaitsAndGoesOn) {
  start(4096);
  // Not one descriptor to spare, before any agent has connected: the accepts
  // fail with EMFILE, and the listener must wait rather than need descriptors
  // of its own for the agents' threads that have not served a call yet.
  rlimit none{static_cast<rlim_t>(open_descriptors(child_.pid)), 4096};
  ASSERT_EQ(::prlimit(child_.pid, RLIMIT_NOFILE, &none, nullptr), 0);
  {
    Socket waiting(agents_);
    ASSERT_TRUE(waiting.ok());
    ASSERT_TRUE(waiting.send_all(kHook));
    ::usleep(2500 * 1000);  // two of the listener's pauses
    EXPECT_TRUE(running());
  }
  rlimit plenty{4096, 4096};
  ASSERT_EQ(::prlimit(child_.pid, RLIMIT_NOFILE, &plenty, nullptr), 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(agent_exchange(agents_, kHook), kUnknownCaller) << i;
  EXPECT_EQ(api(port_, token_, "state").status, 200);
  EXPECT_TRUE(running());
}

TEST(HostileStart, LoosePermissionsAreTightenedForeignOnesRefused) {
  TempDir tmp;
  auto data = tmp / "data";
  std::filesystem::create_directories(data);
  ::chmod(data.c_str(), 0777);
  std::string token = "0123456789abcdef0123456789abcdef";
  { std::ofstream(data / "token") << token; }
  ::chmod((data / "token").c_str(), 0644);
  {
    Engine e({"--port", "0", "--data", data.string(), "--exit-with-stdin"});
    ASSERT_TRUE(e.wait_up()) << e.out();
    EXPECT_EQ(e.token(), token);
    struct stat st;
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((data / "token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "handing files to another user takes root";
  const uid_t nobody = 65534;
  for (auto owned : {data / "token", data}) {
    ASSERT_EQ(::chown(owned.c_str(), nobody, nobody), 0);
    auto r = run_pelk({"serve", "--port", "0", "--data", data.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    std::string what = owned == data ? "data folder" : "token file";
    EXPECT_EQ(r.err, "Error: The " + what + " " + owned.string() +
                         " belongs to another user; anyone who can change it could sign in to the engine.\n");
    ASSERT_EQ(::chown(owned.c_str(), 0, 0), 0);
  }
}

TEST(HostileStart, StoreErrorsNameTheFile) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "data/pelk.db");  // a folder where the store should be
  auto r = run_pelk({"serve", "--port", "0", "--data", (tmp / "data").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Is a directory: " + (tmp / "data/pelk.db").string() + "\n");
}

}  // namespace
}  // namespace pelk::test
