// The web server against many clients without the token, on a real
// `pelk serve`: clients that pipeline requests and never read the answers,
// and unread downloads of a large file. Signed-in work must keep its place,
// the engine's open connections stay within its cap, and its memory does not
// grow with what the clients leave unread.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "server/connection_table.h"
#include "support/engine_test.h"
#include "support/http_client.h"
#include "support/proc_view.h"
#include "support/ws_client.h"

namespace pelk::test {
namespace {

void write_file(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Bytes that tell each position of a file from its neighbours.
std::string patterned(size_t size, char salt) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 65536 + salt) & 0xff);
  return s;
}

// Lets this test process hold `n` more descriptors than it has open.
void allow_descriptors(int n) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  rlim_t want = static_cast<rlim_t>(open_descriptors(::getpid()) + n);
  if (lim.rlim_cur < want) {
    lim.rlim_cur = std::min(lim.rlim_max, want);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Clients that connect, send `burst` and never read a byte. Each one goes
// after a few seconds, or when the engine closes it, and comes back at
// once, so that new connections keep coming until the flood is dropped.
class Flood {
 public:
  Flood(uint16_t port, int clients, std::string burst) : port_(port), burst_(std::move(burst)), clients_(clients) {
    allow_descriptors(clients + 64);
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  /// How many connections it has opened so far.
  int opened() const { return opened_; }

 private:
  struct Client {
    int fd = -1;
    size_t sent = 0;
    int64_t until = 0;  // when it goes
  };
  void open(Client& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    c.sent = 0;
    c.until = steady_ms() + 3000 + (opened_++ * 7919) % 3000;
    int small = 2048;  // the engine's writes stall as early as they can
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // completes in the background
  }
  void run() {
    std::vector<Client> cs(static_cast<size_t>(clients_));
    for (auto& c : cs) open(c);
    std::vector<pollfd> p(cs.size());
    while (!stop_) {
      for (size_t i = 0; i < cs.size(); ++i)
        p[i] = {cs[i].fd, static_cast<short>(POLLRDHUP | (cs[i].sent < burst_.size() ? POLLOUT : 0)), 0};
      ::poll(p.data(), p.size(), 50);
      for (size_t i = 0; i < cs.size(); ++i) {
        Client& c = cs[i];
        bool gone = (p[i].revents & (POLLERR | POLLHUP | POLLRDHUP)) || steady_ms() > c.until;
        if (!gone && (p[i].revents & POLLOUT)) {
          ssize_t n = ::send(c.fd, burst_.data() + c.sent, burst_.size() - c.sent, MSG_NOSIGNAL);
          if (n > 0) c.sent += static_cast<size_t>(n);
          gone = n < 0 && errno != EAGAIN && errno != EINTR;
        }
        if (gone) {
          ::close(c.fd);
          open(c);
        }
      }
    }
    for (auto& c : cs) ::close(c.fd);
  }
  uint16_t port_;
  std::string burst_;
  int clients_;
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::thread thread_;
};

// One GET without the token, as the flood pipelines it.
std::string unsigned_get(uint16_t port, const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\n" + host_field(port) + "\r\n";
}

// A command's reply and how long it took, each step bounded by `timeout_ms`.
struct Timed {
  HttpReply reply;
  int64_t ms = 0;
};

Timed timed_api(uint16_t port, const std::string& token, const std::string& command, const std::string& json = "",
                int timeout_ms = kEventWaitMs) {
  int64_t t0 = steady_ms();
  Timed t;
  Socket s(port, 0, timeout_ms);
  std::vector<std::pair<std::string, std::string>> headers = {bearer(token)};
  if (!json.empty()) headers.push_back({"Content-Type", "application/json"});
  if (s.ok() && s.send_all(request_text(port, "POST", "/api/" + command, headers, json))) {
    std::string buf;
    t.reply = read_reply(s, buf, false, timeout_ms);
  }
  t.ms = steady_ms() - t0;
  return t;
}

// One hook line to the agents' socket: the reply line and how long it took.
std::pair<std::string, int64_t> timed_hook(uint16_t port, int timeout_ms = kEventWaitMs) {
  int64_t t0 = steady_ms();
  Socket s(port, 0, timeout_ms);
  std::string out;
  if (s.ok() && s.send_all(R"({"agent":"nobody","event":{"hook_event_name":"PreToolUse"},"op":"hook","token":"t"})" "\n"))
    while (out.find('\n') == std::string::npos && s.read_some(out, timeout_ms) > 0) {
    }
  return {out, steady_ms() - t0};
}

// An engine with a UI folder, its allowance of open files cut to 256 once it
// is up: room for 128 web connections.
class WebFloodTest : public EngineTest {
 protected:
  static constexpr int kFiles = 256;
  static constexpr int kCap = kFiles / 2;
  std::vector<std::string> extra_args() override { return {"--ui", (tmp_ / "ui").string()}; }
  void SetUp() override {
    write_file(tmp_ / "ui/index.html", "<!doctype html><title>PELK</title>");
    write_file(tmp_ / "ui/mid.bin", patterned(1u << 20, 'm'));
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    rlimit low{kFiles, kFiles};
    ASSERT_EQ(::prlimit(engine_->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    agents_ = agents_port(engine_->pid(), port_);
    ASSERT_NE(agents_, 0);
  }
  uint16_t agents_ = 0;
};

TEST_F(WebFloodTest, SignedInWorkKeepsItsPlaceAmongClientsThatNeverRead) {
  // An event stream and a kept-alive signed-in connection, opened before the flood.
  WsClient ws(port_, "/ws?token=" + token_);
  ASSERT_TRUE(ws.open());
  HttpConnection kept(port_);
  ASSERT_EQ(kept.request("POST", "/api/state", {bearer(token_)}).status, 200);
  std::string burst;
  for (int i = 0; i < 4; ++i) burst += unsigned_get(port_, "/api/state") + unsigned_get(port_, "/mid.bin");
  Flood flood(port_, 300, burst);
  ASSERT_TRUE(wait_until([&] { return flood.opened() > 300; })) << "the table fills and turns over";

  int64_t slowest_state = 0, slowest_hook = 0;
  int most_open = 0, most_files = 0;
  for (int i = 0; i < 6; ++i) {
    Timed state = timed_api(port_, token_, "state");
    EXPECT_EQ(state.reply.status, 200) << "round " << i << " after " << state.ms << " ms";
    slowest_state = std::max(slowest_state, state.ms);
    auto [hook, hook_ms] = timed_hook(agents_);
    EXPECT_EQ(hook, R"({"allow":false,"reason":"The engine doesn't know you."})" "\n") << "round " << i;
    slowest_hook = std::max(slowest_hook, hook_ms);
    EXPECT_EQ(kept.request("POST", "/api/state", {bearer(token_)}).status, 200) << "round " << i;
    most_open = std::max(most_open, connections_on(engine_->pid(), port_));
    most_files = std::max(most_files, open_descriptors(engine_->pid()));
    ::usleep(200 * 1000);
  }
  // A change reaches the event stream that was open all along.
  EXPECT_EQ(timed_api(port_, token_, "task.add", R"({"title":"through the flood"})").reply.status, 200);
  auto event = ws.read();
  std::printf("flood of 300: slowest state %lld ms, slowest hook %lld ms, at most %d web connections open "
              "(cap %d), %d of %d files, %d flood connections opened\n",
              static_cast<long long>(slowest_state), static_cast<long long>(slowest_hook), most_open, kCap,
              most_files, kFiles, flood.opened());
  EXPECT_LT(slowest_state, 5000);
  EXPECT_LT(slowest_hook, 5000);
  EXPECT_LE(most_open, kCap) << "every connection is counted until it is closed";
  ASSERT_TRUE(event) << "the event stream kept its place";
  EXPECT_NE(event->payload.find(R"("type":"tasks")"), std::string::npos) << event->payload;
}

TEST_F(WebFloodTest, UnreadDownloadsHoldLittleMemoryAndAreLetGo) {
  const size_t size = 32u << 20;
  const std::string big = patterned(size, 'b');
  write_file(tmp_ / "ui/big.bin", big);
  const pid_t pid = engine_->pid();
  long before = rss_kib(pid);
  ASSERT_GT(before, 0);
  {
    std::vector<Socket> unread;
    for (int i = 0; i < 20; ++i) {
      unread.emplace_back(port_, 2048);
      ASSERT_TRUE(unread.back().send_all(unsigned_get(port_, "/big.bin")));
    }
    long most = before;
    for (int i = 0; i < 15; ++i) {
      most = std::max(most, rss_kib(pid));
      ::usleep(100 * 1000);
    }
    // Nobody reads: the engine gives the replies up well before a minute.
    int64_t t0 = steady_ms();
    wait_until([&] { return connections_on(pid, port_) == 0; }, kEventWaitMs, 100);
    int64_t let_go = steady_ms() - t0 + 1500;
    std::printf("20 unread downloads of 32 MiB: %ld KiB more memory at most (%ld KiB before); let go after %lld ms\n",
                most - before, before, static_cast<long long>(let_go));
    EXPECT_LT(most - before, 32 * 1024);
    EXPECT_EQ(connections_on(pid, port_), 0);
    EXPECT_LT(let_go, 30000);
  }
  // A client that reads gets the whole file, and a range that spans pieces.
  auto whole = http_request(port_, "GET", "/big.bin");
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == big) << whole.body.size() << " bytes of " << size;
  auto part = http_request(port_, "GET", "/big.bin", {{"Range", "bytes=65000-300000"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("content-range"), "bytes 65000-300000/" + std::to_string(size));
  EXPECT_TRUE(part.body == big.substr(65000, 235001)) << part.body.size();

  // The file is replaced while it goes out: what arrives is the old file or
  // a part of it, never a mix of the two.
  Socket slow(port_);
  ASSERT_TRUE(slow.send_all(unsigned_get(port_, "/big.bin")));
  std::string got;
  while (got.size() < (1u << 20) && slow.read_some(got, kEventWaitMs) > 0) {
  }
  write_file(tmp_ / "ui/big.new", patterned(size, 'c'));
  std::filesystem::rename(tmp_ / "ui/big.new", tmp_ / "ui/big.bin");
  while (slow.read_some(got, kEventWaitMs) > 0) {
  }
  size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  std::string body = got.substr(head + 4);
  EXPECT_LE(body.size(), size);
  EXPECT_TRUE(body == big.substr(0, body.size())) << body.size();
}

// The order in which the web server's table lets connections go, and that a
// connection stays counted until it is removed.
TEST(ConnectionTableOrder, UnsignedFirstSignedInWorkNever) {
  ConnectionTable t;
  std::vector<ConnectionTable::Id> gone;
  auto add = [&] { return t.add([&gone](ConnectionTable::Id id) { gone.push_back(id); }); };
  using Room = ConnectionTable::Room;

  auto command = add();  // signed in, running a command
  t.set_signed_in(command);
  t.set_idle(command, false);
  auto kept_alive = add();  // signed in, waiting for its next request
  t.set_signed_in(kept_alive);
  auto writing = add();  // unsigned, its reply not read
  t.set_idle(writing, false);
  auto fresh = add();  // unsigned, just accepted
  EXPECT_EQ(t.make_room(8), Room::kFree);
  EXPECT_TRUE(gone.empty());

  // At the cap: the unsigned ones go, the oldest first (one more than is
  // needed, to spare the next accept a wait); they stay counted until closed.
  EXPECT_EQ(t.make_room(4), Room::kClosing);
  EXPECT_EQ(gone, (std::vector<ConnectionTable::Id>{writing, fresh}));
  EXPECT_TRUE(t.still_to_go(writing));
  EXPECT_EQ(t.size(), 4u);
  EXPECT_EQ(t.make_room(4), Room::kClosing);
  EXPECT_EQ(gone.size(), 2u) << "those on their way out are counted";
  // One shows the token before its close came: it stays.
  t.set_signed_in(fresh);
  EXPECT_FALSE(t.still_to_go(fresh));
  t.remove(writing);
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.make_room(4), Room::kFree);

  // No unsigned connection left: a signed-in idle one goes, never one at work.
  t.set_idle(fresh, false);
  EXPECT_EQ(t.make_room(3), Room::kClosing);
  EXPECT_EQ(gone.back(), kept_alive);
  t.remove(kept_alive);
  EXPECT_EQ(t.make_room(2), Room::kFull);
  EXPECT_FALSE(t.let_go_one());
  EXPECT_EQ(gone.size(), 3u);
  // Once idle again, it may be let go again.
  t.set_idle(command, true);
  EXPECT_TRUE(t.let_go_one());
  EXPECT_EQ(gone.back(), command);
}

}  // namespace
}  // namespace pelk::test
