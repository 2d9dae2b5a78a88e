#include "server/agent_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/process.h"
#include "base/text.h"
#include "commands/vetting.h"
#include "server/accept_errors.h"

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

// How reading the request line ended.
struct RequestLine {
  enum class Kind { kLine, kTooLong, kFailed } kind = Kind::kFailed;
  std::string text;
};

// Reads the request line: up to and including the first "\n", or to the end
// of the stream. A line over the limit is read to its end and dropped, so the
// client, done writing, is there to read the refusal.
asio::awaitable<RequestLine> read_line(tcp::socket& sock, size_t max_line) {
  RequestLine r;
  auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(r.text, max_line), '\n',
                                                 asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    r.text.resize(n);
    r.kind = RequestLine::Kind::kLine;
    co_return r;
  }
  if (ec == asio::error::eof) {  // no "\n": the whole stream is the line
    r.kind = RequestLine::Kind::kLine;
    co_return r;
  }
  if (ec != asio::error::not_found) co_return r;
  bool ended = r.text.find('\n') != std::string::npos;
  r.text = std::string();
  char scrap[65536];
  while (!ended) {
    auto [rec, got] = co_await sock.async_read_some(asio::buffer(scrap), asio::as_tuple(asio::use_awaitable));
    if (rec == asio::error::eof) break;
    if (rec) co_return r;
    ended = std::string_view(scrap, got).find('\n') != std::string_view::npos;
  }
  r.kind = RequestLine::Kind::kTooLong;
  co_return r;
}

// The request line within the read time limit; a line that takes longer fails.
asio::awaitable<RequestLine> read_request(tcp::socket& sock, const AgentSocketLimits& limits) {
  asio::steady_timer timer(sock.get_executor());
  timer.expires_after(std::chrono::milliseconds(limits.read_timeout_ms));
  auto result = co_await (read_line(sock, limits.max_line) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() == 1) co_return RequestLine{};  // timed out
  co_return std::move(std::get<0>(result));
}

asio::awaitable<void> agent_connection(tcp::socket sock, std::shared_ptr<AgentHandler> handler,
                                       AgentSocketLimits limits) {
  RequestLine line = co_await read_request(sock, limits);
  boost::system::error_code ec;
  std::optional<Json> reply;
  if (line.kind == RequestLine::Kind::kTooLong) {
    reply = refusal(too_large_sentence(limits.max_line));
  } else if (line.kind == RequestLine::Kind::kLine && valid_utf8(line.text)) {
    reply = co_await answer_agent_request(*handler, line.text);
  }
  if (reply) {
    std::string out = dump_json(*reply) + "\n";
    co_await asio::async_write(sock, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

}  // namespace

std::string too_large_sentence(size_t max_line) {
  std::string size = max_line % (1u << 20) == 0   ? std::to_string(max_line >> 20) + " MiB"
                     : max_line % (1u << 10) == 0 ? std::to_string(max_line >> 10) + " KiB"
                                                  : std::to_string(max_line) + " bytes";
  return "The request is over " + size + ", more than the engine reads at once. Send it in smaller pieces.";
}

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
  if (!ec) set_cloexec(acceptor.native_handle());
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
    if (ec) {
      switch (classify_accept_error(ec)) {
        case AcceptFailure::kConnection: continue;
        case AcceptFailure::kResources: {
          // Out of descriptors: connections that end give them back.
          asio::steady_timer pause(ex, kAcceptPause);
          co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
          continue;
        }
        case AcceptFailure::kListener: co_return Error(ec.message());
      }
    }
    set_cloexec(sock.native_handle());
    auto peer = sock.remote_endpoint(ec);
    if (ec || !is_loopback(peer.address())) {
      sock.close(ec);
      continue;
    }
    auto where = sock.get_executor();
    // A fault in one connection ends that connection only.
    asio::co_spawn(where, agent_connection(std::move(sock), shared, limits), [](std::exception_ptr) {});
  }
}

}  // namespace pelk
