#include "server/serve_http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <memory>

#include "base/process.h"
#include "server/api_handler.h"
#include "server/check_access.h"
#include "server/static_files.h"
#include "server/url.h"
#include "server/web_state.h"
#include "server/ws_session.h"

namespace pelk {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNoError = asio::as_tuple(asio::use_awaitable);

struct Server {
  WebState web;
  std::optional<std::filesystem::path> ui;
};

std::optional<std::string> field(const http::fields& f, http::field name) {
  auto it = f.find(name);
  if (it == f.end()) return std::nullopt;
  return std::string(it->value());
}

// One reply on the wire.
struct Reply {
  http::status status = http::status::ok;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool head = false;    // send the headers only (Content-Length still tells the size)
  bool close = false;   // close the connection after it
};

Reply json_reply(int status, std::string body, bool head) {
  Reply r;
  r.status = static_cast<http::status>(status);
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  r.head = head;
  return r;
}

Reply plain(http::status status, std::string text = {}) {
  Reply r;
  r.status = status;
  if (!text.empty()) r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(text);
  return r;
}

asio::awaitable<bool> send(beast::tcp_stream& stream, Reply r, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{r.status, version};
  for (auto& [k, v] : r.headers) res.set(k, v);
  bool has_length = res.find(http::field::content_length) != res.end();
  if (!has_length) res.content_length(r.body.size());
  res.keep_alive(keep_alive && !r.close);
  if (r.head) {
    http::response<http::empty_body> h{std::move(res.base())};
    auto [ec, n] = co_await http::async_write(stream, h, kNoError);
    co_return !ec;
  }
  res.body() = std::move(r.body);
  auto [ec, n] = co_await http::async_write(stream, res, kNoError);
  co_return !ec;
}

// A request of the WebSocket handshake that the WebSocket layer would accept.
bool valid_upgrade(const http::request_header<>& h) {
  if (!beast::websocket::is_upgrade(h)) return false;
  auto key = h.find(http::field::sec_websocket_key);
  auto version = h.find(http::field::sec_websocket_version);
  return key != h.end() && !key->value().empty() && version != h.end() && version->value() == "13";
}

// Serves the requests of one connection, one after the other.
asio::awaitable<void> http_connection(tcp::socket socket, std::shared_ptr<const Server> srv) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::empty_body> head;
    head.header_limit(64 * 1024);
    head.body_limit(boost::none);  // each route decides about the body itself
    auto [ec, n] = co_await http::async_read_header(stream, buf, head, kNoError);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != asio::error::operation_aborted)
        co_await send(stream, plain(http::status::bad_request, "Bad request."), 11, false);
      co_return;
    }
    const auto& h = head.get();
    unsigned version = h.version();
    bool keep_alive = h.keep_alive();
    bool is_head = h.method() == http::verb::head;
    std::string target(h.target());
    Target t = split_target(target);
    std::string raw_path(t.path);
    QueryMap query = parse_query(t.query);
    AccessRequest access{field(h, http::field::origin), field(h, http::field::authorization), &query};
    bool body_pending = !head.is_done();

    Reply reply;
    if (raw_path.rfind("/api/", 0) == 0 && raw_path.size() > 5 && raw_path.find('/', 5) == std::string::npos) {
      auto cmd = percent_decode(std::string_view(raw_path).substr(5));
      auto m = h.method();
      if (!cmd) {
        reply = plain(http::status::bad_request, "The request path could not be decoded.");
        reply.close = body_pending;
      } else if (m != http::verb::post && m != http::verb::get && m != http::verb::head) {
        reply = plain(http::status::method_not_allowed);
        reply.close = body_pending;
      } else {
        std::optional<std::string> content_type = field(h, http::field::content_type);
        std::optional<Json> body;
        bool close = false;
        if (body_pending) {
          auto length = head.content_length();
          if (length && *length > kApiBodyLimit) {
            close = true;  // too large to read: the command runs without it
          } else {
            // A client that waits for leave to send its body (curl does) gets it.
            auto expect = h.find(http::field::expect);
            if (expect != h.end() && beast::iequals(expect->value(), "100-continue")) {
              http::response<http::empty_body> go{http::status::continue_, version};
              auto [cec, cn] = co_await http::async_write(stream, go, kNoError);
              if (cec) co_return;
            }
            http::request_parser<http::string_body> full{std::move(head)};
            full.body_limit(kApiBodyLimit);
            auto [bec, bn] = co_await http::async_read(stream, buf, full, kNoError);
            if (bec == http::error::body_limit) {
              close = true;
            } else if (bec) {
              co_return;
            } else {
              body = read_json_body(content_type, full.get().body());
            }
          }
        }
        ApiReply api = api_handler(srv->web, *cmd, access, body);
        reply = json_reply(api.status, std::move(api.body), is_head);
        reply.close = close;
      }
    } else if (raw_path == "/ws") {
      if (h.method() != http::verb::get) {
        reply = plain(http::status::method_not_allowed);
        reply.close = body_pending;
      } else if (!valid_upgrade(h)) {
        reply = plain(http::status::bad_request, "Not a WebSocket upgrade request.");
        reply.close = body_pending;
      } else if (!check_access(srv->web, access)) {
        reply = plain(http::status::unauthorized);
        reply.close = body_pending;
      } else {
        UpgradeRequest up{target, {}};
        for (const auto& f : h) up.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
        co_await ws_session(stream.release_socket(), std::move(up), srv->web.hub);
        co_return;
      }
    } else if (srv->ui) {
      auto m = h.method();
      if (m != http::verb::get && m != http::verb::head) {
        reply = plain(http::status::method_not_allowed);
      } else {
        StaticRequest sr{raw_path, std::string(t.query), is_head, field(h, http::field::range),
                         field(h, http::field::if_modified_since), field(h, http::field::if_unmodified_since)};
        StaticReply st = serve_static(*srv->ui, sr);
        reply.status = static_cast<http::status>(st.status);
        reply.headers = std::move(st.headers);
        reply.body = std::move(st.body);
        reply.head = is_head;
      }
      reply.close = body_pending;
    } else {
      reply = plain(http::status::not_found);
      reply.close = body_pending;
    }
    bool close = reply.close || !keep_alive;
    if (!co_await send(stream, std::move(reply), version, keep_alive)) co_return;
    if (close) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

// Accept failures that concern only the one connection; others get a pause.
bool connection_only(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec == asio::error::would_block ||
         ec.value() == EPROTO || ec.value() == EPERM;
}

}  // namespace

asio::awaitable<Status> serve_http(tcp::acceptor listener, HubPtr hub, std::string host, std::string token,
                                   std::optional<std::filesystem::path> ui) {
  auto srv = std::make_shared<Server>();
  srv->web = WebState{std::move(hub), std::move(token), allowed_hosts_for(host)};
  srv->ui = std::move(ui);
  std::shared_ptr<const Server> shared = srv;
  auto ex = listener.get_executor();
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(asio::make_strand(ex), kNoError);
    if (ec == asio::error::operation_aborted) co_return Status{};
    if (ec) {
      if (!connection_only(ec)) {
        asio::steady_timer pause(ex, std::chrono::seconds(1));
        co_await pause.async_wait(kNoError);
      }
      continue;
    }
    set_cloexec(socket.native_handle());
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(socket.get_executor(), http_connection(std::move(socket), shared), [](std::exception_ptr) {});
  }
}

}  // namespace pelk
