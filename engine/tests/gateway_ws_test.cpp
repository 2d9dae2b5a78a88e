// The event WebSocket on a real engine: sign-in, one frame per event, many
// clients, a client that falls behind, and the client's own messages.
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "support/engine_test.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace pelk::test {
namespace {

// Its streams carry only the tests' own events.
class WsTest : public EngineTest {
 protected:
  std::unique_ptr<WsClient> connect(int rcvbuf = 0) {
    auto c = std::make_unique<WsClient>(port_, "/ws?token=" + token_, std::vector<std::pair<std::string, std::string>>{},
                                        rcvbuf);
    EXPECT_TRUE(c->open()) << c->handshake().status;
    return c;
  }
  // A change that every client sees: the ship's name, sent as "settings".
  HttpReply rename_ship(const std::string& name) {
    return api(port_, token_, "settings.set", dump_json(Json{{"key", "ship"}, {"value", name}}));
  }
};

TEST_F(WsTest, SignInAndUpgradeAreChecked) {
  std::string wrong = token_;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"no token", "/ws", {}, 401},
      {"wrong token", "/ws?token=" + wrong, {}, 401},
      {"foreign origin", "/ws?token=" + token_, {{"Origin", "http://evil.example"}}, 401},
      {"good origin, then a foreign one", "/ws?token=" + token_,
       {{"Origin", "http://127.0.0.1"}, {"Origin", "http://evil.example"}}, 401},
      {"the good origin twice", "/ws?token=" + token_, {{"Origin", "http://127.0.0.1"}, {"Origin", "http://127.0.0.1"}},
       401},
      {"bearer header", "/ws", {bearer(token_)}, 101},
      {"query token", "/ws?token=" + token_, {{"Origin", "http://127.0.0.1"}}, 101},
  };
  for (const auto& c : cases) {
    WsClient ws(port_, c.target, c.headers);
    EXPECT_EQ(ws.handshake().status, c.status) << c.what;
    if (c.status == 401) {
      EXPECT_EQ(ws.handshake().body, "") << c.what;
    }
  }
  // A plain GET is no upgrade: refused whether or not it is signed in.
  EXPECT_EQ(http_request(port_, "GET", "/ws?token=" + token_).status, 400);
  EXPECT_EQ(http_request(port_, "GET", "/ws").status, 400);
}

TEST_F(WsTest, EachChangeArrivesAsOneTextFrameToEveryClientInOrder) {
  auto a = connect();
  auto b = connect();
  EXPECT_TRUE(a->quiet_for(200));  // no greeting, no snapshot
  for (int i = 0; i < 5; ++i) ASSERT_EQ(rename_ship("ship " + std::to_string(i)).status, 200);
  std::vector<std::string> seen_a, seen_b;
  for (int i = 0; i < 5; ++i) {
    auto ma = a->read(), mb = b->read();
    ASSERT_TRUE(ma && mb) << i;
    EXPECT_EQ(ma->opcode, 1);
    EXPECT_EQ(ma->frames, 1);
    seen_a.push_back(ma->payload);
    seen_b.push_back(mb->payload);
  }
  EXPECT_EQ(seen_a, seen_b);
  for (size_t i = 0; i < seen_a.size(); ++i) {
    auto j = parse_json(seen_a[i]);
    ASSERT_TRUE(j) << seen_a[i];
    EXPECT_EQ((*j)["type"], "settings");
    EXPECT_EQ((*j)["data"]["ship"], "ship " + std::to_string(i));
    EXPECT_EQ(seen_a[i].rfind(R"({"data":)", 0), 0u);  // the hub's text, unchanged
  }
  EXPECT_TRUE(a->quiet_for(100));
}

TEST_F(WsTest, NoEventIsLostRightAfterTheUpgrade) {
  for (int i = 0; i < 10; ++i) {
    auto ws = connect();
    ASSERT_EQ(rename_ship("at once " + std::to_string(i)).status, 200);
    auto m = ws->read();
    ASSERT_TRUE(m) << i;
    EXPECT_NE(m->payload.find("at once " + std::to_string(i)), std::string::npos);
  }
}

TEST_F(WsTest, ClientMessagesChangeNothingAndCloseEndsOnlyThatSession) {
  auto a = connect();
  auto b = connect();
  ASSERT_TRUE(a->send_text("hello"));
  ASSERT_TRUE(a->send_frame(2, std::string("\x00\x01", 2)));
  ASSERT_TRUE(a->send_frame(9, "ping"));
  auto pong = a->read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_TRUE(a->quiet_for(200));  // nothing answered, nothing broadcast

  ASSERT_TRUE(a->send_close());
  EXPECT_TRUE(a->closed_by_server());
  ASSERT_EQ(rename_ship("after close").status, 200);
  auto m = b->read();
  ASSERT_TRUE(m);
  EXPECT_NE(m->payload.find("after close"), std::string::npos);
}

TEST_F(WsTest, AClientThatFallsBehindGetsResyncThenTheEventsStillHeld) {
  auto slow = connect(4096);
  auto fast = connect();
  // Large events, so the socket buffers cannot hide the backlog.
  const int kEvents = 1400;
  std::string pad(16 * 1024, 'x');
  // The fast client is read all the time, on a thread of its own.
  int fast_events = 0, fast_resyncs = 0;
  std::thread reader([&] {
    while (fast_events < kEvents) {
      auto m = fast->read();
      if (!m) return;
      if (m->payload == R"({"type":"resync"})") ++fast_resyncs;
      else ++fast_events;
    }
  });
  HttpConnection http(port_);
  for (int i = 0; i < kEvents; ++i) {
    std::string body = dump_json(Json{{"key", "ship"}, {"value", "ship " + std::to_string(i) + " " + pad}});
    auto r = http.request("POST", "/api/settings.set", {bearer(token_), {"Content-Type", "application/json"}}, body);
    ASSERT_EQ(r.status, 200) << i << " " << r.body;
  }
  std::string last = "ship " + std::to_string(kEvents - 1) + " ";
  int resyncs = 0, events = 0;
  bool resync_before_last = false;
  for (;;) {
    auto m = slow->read();
    ASSERT_TRUE(m) << "events " << events << " resyncs " << resyncs;
    if (m->payload == R"({"type":"resync"})") {
      ++resyncs;
      continue;
    }
    ++events;
    if (m->payload.find(last) != std::string::npos) {
      resync_before_last = resyncs > 0;
      break;
    }
  }
  EXPECT_TRUE(resync_before_last);
  EXPECT_LT(events, kEvents);
  EXPECT_GE(events, 1000);  // what the channel still held came after the resync
  reader.join();
  EXPECT_EQ(fast_events, kEvents);  // the client that kept up got all of them
  EXPECT_EQ(fast_resyncs, 0);
}

TEST_F(WsTest, EngineStopsInOrderWithClientsConnected) {
  auto a = connect();
  auto b = connect();
  engine_->close_stdin();
  EXPECT_EQ(engine_->wait_exit(), 0);
  EXPECT_EQ(engine_->err(), "");
  EXPECT_TRUE(a->closed_by_server());
}

}  // namespace
}  // namespace pelk::test
