#include "server/agent_socket.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/text.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace pelk {
namespace {

Json refusal(const std::string& text) {
  return Json{{"allow", false}, {"ok", false}, {"reason", text}, {"text", text}};
}

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.is_v6() && a.to_v6() == asio::ip::address_v6::loopback();
}

// Reads the request line: up to and including the first "\n", or to the end
// of the stream. None when the peer broke off, sent too much, or took too long.
asio::awaitable<std::optional<std::string>> read_request(tcp::socket& sock, const AgentSocketLimits& limits) {
  std::string buf;
  asio::steady_timer timer(sock.get_executor());
  timer.expires_after(std::chrono::milliseconds(limits.read_timeout_ms));
  auto result = co_await (asio::async_read_until(sock, asio::dynamic_buffer(buf, limits.max_line), '\n',
                                                 asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() == 1) co_return std::nullopt;  // timed out
  auto [ec, n] = std::get<0>(result);
  if (!ec) co_return buf.substr(0, n);
  if (ec == asio::error::eof) co_return buf;  // no "\n": the whole stream is the line
  co_return std::nullopt;
}

asio::awaitable<void> agent_connection(tcp::socket sock, std::shared_ptr<AgentHandler> handler,
                                       AgentSocketLimits limits) {
  auto line = co_await read_request(sock, limits);
  boost::system::error_code ec;
  if (line && valid_utf8(*line)) {
    Json reply = co_await answer_agent_request(*handler, *line);
    std::string out = dump_json(reply) + "\n";
    co_await asio::async_write(sock, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

}  // namespace

asio::awaitable<Json> answer_agent_request(const AgentHandler& handler, std::string_view line) {
  auto req = parse_json(line);
  if (!req) co_return refusal("Unreadable request.");
  std::string op = json_string(*req, "op").value_or("");
  if (op != "cli" && op != "hook") co_return refusal("Unknown request.");
  std::string agent = json_string(*req, "agent").value_or("");
  std::string token = json_string(*req, "token").value_or("");
  if (op == "cli") {
    std::vector<std::string> words;
    auto args = req->find("args");
    if (args != req->end() && args->is_array())
      for (auto& a : *args)
        if (a.is_string()) words.push_back(a.get<std::string>());
    auto r = co_await handler.radio(agent, token, std::move(words));
    if (r) co_return Json{{"ok", true}, {"text", *r}};
    co_return Json{{"ok", false}, {"text", r.error().text}};
  }
  auto ev = req->find("event");
  Json event = ev == req->end() ? Json(nullptr) : *ev;
  HookDecision d = co_await handler.vet(agent, token, std::move(event));
  co_return Json{{"allow", d.allow}, {"reason", d.reason}};
}

asio::awaitable<Status> agent_listener(AgentHandler handler, std::function<void(const std::string&)> publish,
                                       AgentSocketLimits limits, ConnectionPlace place) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::acceptor acceptor(ex);
  tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Error(ec.message());
  auto bound = acceptor.local_endpoint(ec);
  if (ec) co_return Error(ec.message());
  publish("tcp:" + bound.address().to_string() + ":" + std::to_string(bound.port()));
  auto shared = std::make_shared<AgentHandler>(std::move(handler));
  for (;;) {
    // The connection belongs to its executor from the accept on, so its
    // every step runs there.
    tcp::socket sock(place ? place() : ex);
    co_await acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::connection_aborted) continue;
    if (ec) co_return Error(ec.message());
    auto peer = sock.remote_endpoint(ec);
    if (ec || !is_loopback(peer.address())) {
      sock.close(ec);
      continue;
    }
    auto where = sock.get_executor();
    asio::co_spawn(where, agent_connection(std::move(sock), shared, limits), asio::detached);
  }
}

}  // namespace pelk
