#include "server/ws_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <variant>

#include "hub/broadcast.h"

namespace pelk {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNoError = asio::as_tuple(asio::use_awaitable);
constexpr char kResync[] = R"({"type":"resync"})";

// Shared by the session's writer (the session itself) and its reader. Both run
// on the socket's strand, so `ended` and `wake` need no lock.
struct Shared {
  explicit Shared(tcp::socket s) : ws(std::move(s)), wake(ws.get_executor()) {}
  websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer wake;
  bool ended = false;

  // Lets the writer's wait finish now and its next wait finish at once.
  void poke() { wake.expires_at(asio::steady_timer::time_point::min()); }
};

// Reads and discards the client's messages (pings are answered by the
// WebSocket layer); a close message, a failure or the end of the stream ends
// the session.
asio::awaitable<void> read_loop(std::shared_ptr<Shared> s) {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await s->ws.async_read(buf, kNoError);
    if (ec) break;
    buf.consume(buf.size());
  }
  s->ended = true;
  s->poke();
}

}  // namespace

asio::awaitable<void> ws_session(tcp::socket socket, UpgradeRequest request, HubPtr hub) {
  // Subscribe before the 101 goes out, so a client that acts on the upgrade
  // (a command right after it) never misses the event it caused.
  auto sub = hub_events(*hub)->subscribe();

  http::request<http::empty_body> req{http::verb::get, request.target, 11};
  for (auto& [name, value] : request.fields) req.insert(name, value);

  auto s = std::make_shared<Shared>(std::move(socket));
  s->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(http::field::server, "pelk");
  }));
  auto [aec] = co_await s->ws.async_accept(req, kNoError);
  if (aec) co_return;

  auto ex = s->ws.get_executor();
  asio::co_spawn(ex, read_loop(s), [](std::exception_ptr) {});

  // One waker for the whole session. An event wakes every session at once:
  // deferred from a worker thread, the pokes wait in that thread's own queue
  // and the pool takes them up together, instead of one thread woken per
  // session.
  std::weak_ptr<Shared> weak = s;
  sub->keep_waker([weak, ex] {
    asio::defer(ex, [weak] {
      if (auto p = weak.lock()) p->poke();
    });
  });

  s->ws.text(true);
  s->ws.auto_fragment(false);  // one frame per event
  while (!s->ended) {
    s->wake.expires_at(asio::steady_timer::time_point::max());
    bool failed = false;
    while (!s->ended && !failed) {
      auto item = sub->try_next();
      if (std::holds_alternative<Subscription::Empty>(item)) break;
      if (auto* text = std::get_if<std::shared_ptr<const std::string>>(&item)) {
        auto [ec, n] = co_await s->ws.async_write(asio::buffer(**text), kNoError);
        failed = static_cast<bool>(ec);
      } else {
        auto [ec, n] = co_await s->ws.async_write(asio::buffer(kResync, sizeof kResync - 1), kNoError);
        failed = static_cast<bool>(ec);
      }
    }
    if (failed) break;
    if (s->ended) break;
    sub->arm();
    co_await s->wake.async_wait(kNoError);
  }
  // Ends the reader too when the writer stopped first.
  s->ended = true;
  beast::error_code ignored;
  beast::get_lowest_layer(s->ws).socket().close(ignored);
}

}  // namespace pelk
