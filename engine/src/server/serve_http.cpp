#include "server/serve_http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <array>
#include <chrono>
#include <memory>
#include <tuple>

#include "base/json.h"
#include "base/open_files.h"
#include "base/process.h"
#include "server/accept_errors.h"
#include "server/api_handler.h"
#include "server/check_access.h"
#include "server/connection_table.h"
#include "server/host_check.h"
#include "server/http_limits.h"
#include "server/request_framing.h"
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

// How often a connection table full of signed-in work is looked at again.
constexpr auto kFullTablePause = std::chrono::milliseconds(50);
// How soon a table whose let-go connections are closing is looked at again.
constexpr auto kClosingPause = std::chrono::milliseconds(1);

struct Server {
  WebState web;
  std::optional<std::filesystem::path> ui;
  std::shared_ptr<ConnectionTable> connections;
  std::vector<std::string> host_names;  // the Host values that name this listener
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
  std::optional<FileSlice> file;  // the body instead, read as it goes out
  bool head = false;    // send the headers only (Content-Length still tells the size)
  bool close = false;   // close the connection after it
};

Reply json_reply(int status, std::string body, bool head) {
  Reply r;
  r.status = static_cast<http::status>(status);
  // The command API's answers hold the commander's data: never kept by a cache.
  r.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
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

// With `reset`, closing the connection resets it: what the client has left
// unread is dropped at once instead of waiting in the kernel for minutes.
void reset_on_close(beast::tcp_stream& stream, bool reset) {
  beast::error_code ignored;
  stream.socket().set_option(asio::socket_base::linger(reset, 0), ignored);
}

// Writes what the serializer holds, until the message is out or its body
// needs the next piece. Each write must move within kWriteStall; a write that
// is given up (stalled, or its connection let go) resets the connection.
template <class Serializer>
asio::awaitable<bool> write_out(beast::tcp_stream& stream, Serializer& sr) {
  beast::error_code ec;
  reset_on_close(stream, true);
  while (!ec && !sr.is_done()) {
    stream.expires_after(kWriteStall);
    std::tie(ec, std::ignore) = co_await http::async_write_some(stream, sr, kNoError);
  }
  stream.expires_never();
  bool ok = !ec || ec == http::error::need_buffer;
  if (ok) reset_on_close(stream, false);
  co_return ok;
}

template <class Body>
asio::awaitable<bool> write_message(beast::tcp_stream& stream, http::response<Body>& res) {
  http::response_serializer<Body> sr{res};
  co_return co_await write_out(stream, sr);
}

// Sends a file's part piece by piece; a file that changes on the way cuts the
// reply short (the connection then ends), rather than mixing two files.
asio::awaitable<bool> write_file(beast::tcp_stream& stream, http::response<http::buffer_body>& res,
                                 const FileSlice& file) {
  http::response_serializer<http::buffer_body> sr{res};
  res.body().data = nullptr;
  res.body().more = true;
  std::string piece;
  uint64_t sent = 0;
  for (;;) {
    if (!co_await write_out(stream, sr)) co_return false;
    if (sr.is_done()) co_return true;
    if (!read_piece(file, sent, kFilePiece, piece) || piece.empty()) co_return false;
    sent += piece.size();
    res.body().data = piece.data();
    res.body().size = piece.size();
    res.body().more = sent < file.length;
  }
}

template <class Body>
void set_fields(http::response<Body>& res, const Reply& r, bool keep_alive) {
  for (auto& [k, v] : r.headers) res.set(k, v);
  if (res.find(http::field::content_length) == res.end())
    res.set(http::field::content_length, std::to_string(r.body.size()));
  res.keep_alive(keep_alive && !r.close);
}

asio::awaitable<bool> send(beast::tcp_stream& stream, Reply r, unsigned version, bool keep_alive) {
  if (r.head) {
    http::response<http::empty_body> res{r.status, version};
    set_fields(res, r, keep_alive);
    co_return co_await write_message(stream, res);
  }
  if (r.file) {
    http::response<http::buffer_body> res{r.status, version};
    set_fields(res, r, keep_alive);
    co_return co_await write_file(stream, res, *r.file);
  }
  http::response<http::string_body> res{r.status, version};
  set_fields(res, r, keep_alive);
  res.body() = std::move(r.body);
  co_return co_await write_message(stream, res);
}

// A request of the WebSocket handshake that the WebSocket layer would accept.
bool valid_upgrade(const http::request_header<>& h) {
  if (!beast::websocket::is_upgrade(h)) return false;
  auto key = h.find(http::field::sec_websocket_key);
  auto version = h.find(http::field::sec_websocket_version);
  return key != h.end() && valid_websocket_key(key->value()) && version != h.end() && version->value() == "13";
}

// Read failures after which nothing can be answered: the peer went away, or
// the connection's deadline passed or it was let go.
bool quiet_end(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted || ec == beast::error::timeout;
}

// The answer to a request that cannot be read (its head or its chunked body).
Reply unreadable(const beast::error_code& ec) {
  Reply r = ec == http::error::header_limit || ec == http::error::buffer_overflow
                ? plain(http::status::request_header_fields_too_large, "The request's header fields are too large.")
                : plain(http::status::bad_request, "Bad request.");
  r.close = true;
  return r;
}

// Closes a connection whose peer may still be sending: the reply is out, the
// sending side is shut, and what still arrives is read and dropped for a
// moment, so that the peer reads the reply rather than a reset.
asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTime);
  std::array<char, 16384> scrap;
  size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scrap), kNoError);
    if (ec) break;
    dropped += n;
  }
  stream.close();
}

// One connection of the web server. The connection table lets it go by
// closing its stream on its strand.
struct Connection {
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool signed_in = false;  // it has presented the engine token; touched on the strand only
};

// Keeps the connection in the table until its socket is closed.
struct TableSlot {
  ConnectionTable& table;
  ConnectionTable::Id id;
  Connection& conn;
  ~TableSlot() {
    beast::error_code ignored;
    conn.stream.socket().close(ignored);
    table.remove(id);
  }
  // Marks the connection signed in, for the rest of its life.
  void sign_in() {
    if (conn.signed_in) return;
    conn.signed_in = true;
    table.set_signed_in(id);
  }
};

// Reads the command body of a signed-in request; sets `reply` when the body
// cannot be read (none when the peer went away), `close` when the body is
// left unread. Trailers of a chunked body share the head's allowance.
struct BodyRead {
  std::optional<std::string> text;
  std::optional<Reply> reply;
  bool close = false;
  bool gone = false;
};

asio::awaitable<BodyRead> read_api_body(beast::tcp_stream& stream, beast::flat_buffer& buf,
                                        http::request_parser<http::empty_body>& head, size_t head_size) {
  BodyRead r;
  const auto& h = head.get();
  auto length = head.content_length();
  if (length && *length > kApiBodyLimit) {
    r.close = true;  // too large to read: the command runs without it
    co_return r;
  }
  // A client that waits for leave to send its body (curl does) gets it.
  auto expect = h.find(http::field::expect);
  if (expect != h.end() && beast::iequals(expect->value(), "100-continue")) {
    http::response<http::empty_body> go{http::status::continue_, h.version()};
    if (!co_await write_message(stream, go)) {
      r.gone = true;
      co_return r;
    }
  }
  size_t room = head_size < kHeadLimit ? kHeadLimit - head_size : 0;
  buf.max_size(std::max({room, kMinReadStep, buf.size()}));
  http::request_parser<http::string_body> full{std::move(head)};
  full.body_limit(kApiBodyLimit);
  auto [ec, n] = co_await http::async_read(stream, buf, full, kNoError);
  if (ec == http::error::body_limit) {
    r.close = true;
  } else if (ec && quiet_end(ec)) {
    r.gone = true;
  } else if (ec) {
    r.reply = unreadable(ec);
  } else {
    r.text = std::move(full.get().body());
  }
  co_return r;
}

// Serves the requests of one connection, one after the other.
asio::awaitable<void> http_connection(std::shared_ptr<Connection> conn, ConnectionTable::Id id,
                                      std::shared_ptr<const Server> srv) {
  TableSlot slot{*srv->connections, id, *conn};
  beast::tcp_stream& stream = conn->stream;
  beast::flat_buffer buf;
  for (bool first = true;; first = false) {
    // Waiting for a head: idle, and let go once its deadline passes.
    srv->connections->set_idle(id, true);
    stream.expires_after(first ? kHeadDeadline : kIdleLimit);
    buf.max_size(std::max(kHeadLimit, buf.size()));
    http::request_parser<http::empty_body> head;
    head.header_limit(kHeadLimit);
    head.body_limit(boost::none);  // each route decides about the body itself
    auto [ec, head_size] = co_await http::async_read_header(stream, buf, head, kNoError);
    srv->connections->set_idle(id, false);
    stream.expires_never();
    if (!stream.socket().is_open()) co_return;  // let go while its head came in
    if (ec) {
      if (quiet_end(ec)) co_return;
      if (co_await send(stream, unreadable(ec), 11, false)) co_await linger_close(stream);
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
    AccessRequest access{field(h, http::field::origin), 0, field(h, http::field::authorization), &query};
    auto origins = h.equal_range(http::field::origin);
    access.origin_fields = static_cast<size_t>(std::distance(origins.first, origins.second));
    bool body_pending = !head.is_done();
    std::vector<std::string_view> codings;
    for (const auto& f : h)
      if (f.name() == http::field::transfer_encoding) codings.push_back(f.value());
    Framing framing = judge_transfer_encoding(codings, version);
    std::vector<std::string_view> hosts;
    for (const auto& f : h)
      if (f.name() == http::field::host) hosts.push_back(f.value());

    Reply reply;
    if (framing == Framing::kUnknownCoding) {
      reply = plain(http::status::not_implemented, "The request's transfer coding is not supported.");
      reply.close = true;
    } else if (framing == Framing::kBad) {
      reply = plain(http::status::bad_request, "Bad request.");
      reply.close = true;
    } else if (!names_listener(hosts, srv->host_names)) {
      // A page of another site whose name now leads here gets nothing, on
      // any path; its connection ends with the reply.
      reply = plain(http::status::misdirected_request);
      reply.close = true;
    } else if (raw_path.rfind("/api/", 0) == 0 && raw_path.size() > 5 && raw_path.find('/', 5) == std::string::npos) {
      auto cmd = percent_decode(std::string_view(raw_path).substr(5));
      auto m = h.method();
      if (!cmd) {
        reply = plain(http::status::bad_request, "The request path could not be decoded.");
        reply.close = body_pending;
      } else if (m != http::verb::post && m != http::verb::get && m != http::verb::head) {
        reply = plain(http::status::method_not_allowed);
        reply.close = body_pending;
      } else if (!check_access(srv->web, access)) {
        // Refused before its body is read: without the token a request costs
        // the engine its head only.
        ApiReply refused = not_signed_in();
        reply = json_reply(refused.status, std::move(refused.body), is_head);
        reply.close = body_pending;
      } else {
        slot.sign_in();
        std::optional<std::string> content_type = field(h, http::field::content_type);
        BodyRead body;
        if (body_pending) body = co_await read_api_body(stream, buf, head, head_size);
        if (body.gone) co_return;
        if (body.reply) {
          reply = std::move(*body.reply);
        } else {
          std::optional<Json> args;
          if (body.text) args = read_json_body(content_type, *body.text);
          ApiReply api = co_await api_command(srv->web, *cmd, access, std::move(args));
          reply = json_reply(api.status, std::move(api.body), is_head);
          reply.close = body.close;
        }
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
        slot.sign_in();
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
        reply.file = std::move(st.file);
        reply.head = is_head;
      }
      reply.close = body_pending;
    } else {
      reply = plain(http::status::not_found);
      reply.close = body_pending;
    }
    // A reply that leaves input unread closes the connection after it.
    bool unread_input = reply.close;
    if (!co_await send(stream, std::move(reply), version, keep_alive)) co_return;
    if (unread_input) {
      co_await linger_close(stream);
      co_return;
    }
    if (!keep_alive) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<Status> serve_http(tcp::acceptor listener, HubPtr hub, std::string host, std::string token,
                                   std::optional<std::filesystem::path> ui) {
  auto srv = std::make_shared<Server>();
  srv->web = WebState{std::move(hub), std::move(token), allowed_hosts_for(host)};
  srv->ui = std::move(ui);
  srv->connections = std::make_shared<ConnectionTable>();
  beast::error_code port_ec;
  auto local = listener.local_endpoint(port_ec);
  if (port_ec) co_return Error(port_ec.message());
  srv->host_names = listener_host_names(host, local.port());
  std::shared_ptr<const Server> shared = srv;
  auto ex = listener.get_executor();
  for (;;) {
    // The allowance is read each time: it may change under the running engine.
    auto room = srv->connections->make_room(connection_cap(open_file_limit()));
    if (room != ConnectionTable::Room::kFree) {
      // Full: new connections wait in the listen queue.
      asio::steady_timer pause(ex, room == ConnectionTable::Room::kFull ? kFullTablePause : kClosingPause);
      co_await pause.async_wait(kNoError);
      continue;
    }
    auto [ec, socket] = co_await listener.async_accept(asio::make_strand(ex), kNoError);
    if (ec == asio::error::operation_aborted) co_return Status{};
    if (ec) {
      AcceptFailure failure = classify_accept_error(ec);
      if (failure != AcceptFailure::kConnection) {
        // Out of descriptors: a connection that may go gives its own back.
        if (failure == AcceptFailure::kResources) srv->connections->let_go_one();
        asio::steady_timer pause(ex, kAcceptPause);
        co_await pause.async_wait(kNoError);
      }
      continue;
    }
    set_cloexec(socket.native_handle());
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // A fixed send buffer: left to grow, each client that stops reading would
    // hold megabytes of the machine's memory in the kernel.
    socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(kSendBuffer)), ignored);
    auto conn = std::make_shared<Connection>(std::move(socket));
    auto strand = conn->stream.get_executor();
    std::weak_ptr<Connection> weak = conn;
    std::weak_ptr<ConnectionTable> table = srv->connections;
    auto id = srv->connections->add([weak, table, strand](ConnectionTable::Id id) {
      asio::post(strand, [weak, table, id] {
        auto c = weak.lock();
        auto t = table.lock();
        if (c && t && t->still_to_go(id)) c->stream.close();
      });
    });
    // A fault in one connection ends that connection only.
    asio::co_spawn(strand, http_connection(std::move(conn), id, shared), [](std::exception_ptr) {});
  }
}

}  // namespace pelk
