#include "server/agent_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "base/json_outline.h"
#include "base/open_files.h"
#include "base/process.h"
#include "base/text.h"
#include "commands/vetting.h"
#include "server/accept_errors.h"
#include "server/agent_connections.h"
#include "server/line_budget.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace pelk {

const char* const kLinesOverBudget =
    "The engine is holding as much unread input as it takes. Send the request again in a moment.";
const char* const kTooManyValues =
    "The request holds more values than the engine reads at once. Send it in smaller pieces.";

namespace {

Json refusal(const std::string& text) {
  return Json{{"allow", false}, {"ok", false}, {"reason", text}, {"text", text}};
}

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.is_v6() && a.to_v6() == asio::ip::address_v6::loopback();
}

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How reading the request line ended.
enum class LineEnd { kLine, kTooLong, kOverBudget, kFailed };

// Reads and drops the rest of a refused line, to its "\n" or the end of the
// stream, so that the client, done writing, is there to read the refusal.
// The line's own opening bytes serve as the scrap buffer.
asio::awaitable<bool> drop_rest(tcp::socket& sock, HeldLine& line, size_t scrap) {
  line.release();
  if (!line.grow(scrap)) co_return false;
  for (;;) {
    auto [ec, got] = co_await sock.async_read_some(asio::buffer(line.tail(), line.room()), kTuple);
    if (ec == asio::error::eof) co_return true;
    if (ec) co_return false;
    if (std::string_view(line.tail(), got).find('\n') != std::string_view::npos) co_return true;
  }
}

// Reads the request line into `line`: up to and including the first "\n", or
// to the end of the stream. Its buffer grows as the bytes come, past its
// opening allowance only while the budget has room. `waiting` is called
// when the line does not come whole with the first read.
asio::awaitable<LineEnd> read_line(tcp::socket& sock, HeldLine& line, const AgentSocketLimits& limits,
                                   const std::function<void()>& waiting) {
  size_t scanned = 0;
  for (;;) {
    if (scanned > 0) waiting();
    if (line.room() == 0) {
      std::optional<LineEnd> refused;
      if (line.capacity() >= limits.max_line) refused = LineEnd::kTooLong;
      else if (!line.grow(std::min(limits.max_line, std::max<size_t>(4096, line.capacity() * 2))))
        refused = LineEnd::kOverBudget;
      if (refused) {
        bool dropped = co_await drop_rest(sock, line, std::min<size_t>(limits.opening, 16u << 10));
        co_return dropped ? *refused : LineEnd::kFailed;
      }
    }
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(line.tail(), line.room()), kTuple);
    if (ec == asio::error::eof) co_return LineEnd::kLine;  // no "\n": the whole stream is the line
    if (ec) co_return LineEnd::kFailed;
    line.commit(n);
    size_t nl = line.text().find('\n', scanned);
    if (nl != std::string_view::npos) {
      line.truncate(nl + 1);
      co_return LineEnd::kLine;
    }
    scanned = line.size();
  }
}

// The request line, whole by read_timeout_ms after `accepted`. `waiting` is
// called once only part of the line is there to read.
asio::awaitable<LineEnd> read_request(tcp::socket& sock, HeldLine& line, const AgentSocketLimits& limits,
                                      std::chrono::steady_clock::time_point accepted,
                                      const std::function<void()>& waiting) {
  boost::system::error_code ec;
  if (sock.available(ec) == 0) waiting();
  asio::steady_timer timer(sock.get_executor());
  timer.expires_at(accepted + std::chrono::milliseconds(limits.read_timeout_ms));
  auto result = co_await (read_line(sock, line, limits, waiting) || timer.async_wait(kTuple));
  if (result.index() == 1) co_return LineEnd::kFailed;  // timed out
  co_return std::get<0>(result);
}

// A request line as read before its caller is known.
struct RequestHead {
  enum class Kind { kNoReply, kUnreadable, kUnknown, kCli, kHook } kind = Kind::kNoReply;
  std::string agent, token;
  std::string_view payload;  // "args" or "event" as written; empty when absent
  size_t values = 0;
};

constexpr std::string_view kRequestNames[] = {"op", "agent", "token", "args", "event"};
// The ids and tokens the engine gives out are short: a longer text is none of them.
constexpr size_t kLongestId = 4096;

std::string short_text(const std::optional<std::string_view>& written) {
  if (!written || written->size() > kLongestId || written->front() != '"') return "";
  auto j = parse_json(*written);
  return j && j->is_string() ? j->get<std::string>() : "";
}

// One pass over the line, building nothing of its event or words.
RequestHead read_head(std::string_view line) {
  RequestHead h;
  JsonOutline o = outline_json(line, kRequestNames);
  if (!o.valid) {
    h.kind = RequestHead::Kind::kUnreadable;
    return h;
  }
  std::string op = short_text(o.found[0]);
  if (op != "cli" && op != "hook") {
    h.kind = RequestHead::Kind::kUnknown;
    return h;
  }
  h.kind = op == "cli" ? RequestHead::Kind::kCli : RequestHead::Kind::kHook;
  h.agent = short_text(o.found[1]);
  h.token = short_text(o.found[2]);
  h.payload = o.found[op == "cli" ? 3 : 4].value_or(std::string_view());
  h.values = o.values;
  return h;
}

// The event or words of a request, or its refusal.
struct Payload {
  Json event;
  std::vector<std::string> words;
  std::optional<Json> refused;
};

Payload read_payload(const RequestHead& h, size_t line_size) {
  Payload p;
  if (h.values > max_request_values(line_size)) {
    p.refused = refusal(kTooManyValues);
    return p;
  }
  if (h.payload.empty()) return p;
  auto j = parse_json(h.payload);
  if (!j) {
    p.refused = refusal("Unreadable request.");
    return p;
  }
  if (h.kind == RequestHead::Kind::kHook) {
    p.event = std::move(*j);
  } else if (j->is_array()) {
    for (auto& a : *j)
      if (a.is_string()) p.words.push_back(std::move(a.get_ref<std::string&>()));
  }
  return p;
}

// Where a piece of reading runs: on `place` when there is one, else here.
using ReadPlace = std::optional<asio::any_io_executor>;

template <class T>
asio::awaitable<T> call(std::function<T()> f) {
  co_return f();
}

template <class T>
asio::awaitable<T> run_at(const ReadPlace& place, std::function<T()> f) {
  if (!place) co_return f();
  co_return co_await asio::co_spawn(*place, call<T>(std::move(f)), asio::use_awaitable);
}

// Answers a request read as far as its head: the caller is checked before
// anything else of the line is read. `release` frees the line's text once
// it is read into values (the text is not used after it).
asio::awaitable<std::optional<Json>> answer_head(const AgentHandler& handler, RequestHead head, std::string_view text,
                                                 ReadPlace place, const std::function<void()>& release) {
  using Kind = RequestHead::Kind;
  if (head.kind == Kind::kNoReply) co_return std::nullopt;
  if (head.kind == Kind::kUnreadable) co_return refusal("Unreadable request.");
  if (head.kind == Kind::kUnknown) co_return refusal("Unknown request.");
  bool cli = head.kind == Kind::kCli;
  if (handler.check_caller) {
    if (auto no = handler.check_caller(head.agent, head.token))
      co_return cli ? Json{{"ok", false}, {"text", *no}} : Json{{"allow", false}, {"reason", *no}};
  }
  Payload p = co_await run_at<Payload>(place, [&head, text] { return read_payload(head, text.size()); });
  head.payload = {};
  release();
  if (p.refused) co_return std::move(*p.refused);
  if (cli) {
    auto r = co_await handler.radio(std::move(head.agent), std::move(head.token), std::move(p.words));
    if (r) co_return Json{{"ok", true}, {"text", *r}};
    co_return Json{{"ok", false}, {"text", r.error().text}};
  }
  HookDecision d = co_await handler.vet(std::move(head.agent), std::move(head.token), std::move(p.event));
  co_return Json{{"allow", d.allow}, {"reason", d.reason}};
}

// What the listener and its connections share.
struct SocketState {
  AgentHandler handler;
  AgentSocketLimits limits;
  ConnectionPlace place;  // where a connection is served once its request has begun
  ReadPlace long_lines;
  std::shared_ptr<LineBudget> budget;
  AgentConnections table;
};

using Clock = std::chrono::steady_clock;

// Forgets a connection in the table when its task ends, however it ends.
struct LeaveTable {
  SocketState& st;
  AgentConnections::Id id;
  ~LeaveTable() { st.table.remove(id); }
};

// One connection's socket, which the table may close while it is still reading.
struct AgentConnection {
  explicit AgentConnection(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  bool reading = true;  // used on the connection's executor only
};

// The reply to a line read whole, or none (a line that is not UTF-8 gets none).
asio::awaitable<std::optional<Json>> answer_line(const SocketState& st, HeldLine& line) {
  std::string_view text = line.text();
  ReadPlace place = text.size() > kInlineLine ? st.long_lines : std::nullopt;
  RequestHead head =
      co_await run_at<RequestHead>(place, [text] { return valid_utf8(text) ? read_head(text) : RequestHead{}; });
  co_return co_await answer_head(st.handler, std::move(head), text, place, [&line] { line.release(); });
}

asio::awaitable<void> agent_connection(std::shared_ptr<AgentConnection> conn, AgentConnections::Id id,
                                       std::shared_ptr<SocketState> st, Clock::time_point accepted) {
  LeaveTable leave{*st, id};
  tcp::socket& sock = conn->sock;
  HeldLine line(st->budget, st->limits.opening);
  bool marked = false;
  auto waiting = [&] {
    if (!std::exchange(marked, true)) st->table.reading(id);
  };
  LineEnd end = co_await read_request(sock, line, st->limits, accepted, waiting);
  conn->reading = false;
  st->table.done_reading(id);
  std::optional<Json> reply;
  if (end == LineEnd::kTooLong) reply = refusal(too_large_sentence(st->limits.max_line));
  else if (end == LineEnd::kOverBudget) reply = refusal(kLinesOverBudget);
  else if (end == LineEnd::kLine) reply = co_await answer_line(*st, line);
  line.release();
  boost::system::error_code ec;
  if (reply) {
    std::string out = dump_json(*reply) + "\n";
    co_await asio::async_write(sock, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

// Moves a connection whose request has begun (or whose client is done) to the
// thread that serves it, where it stays until its reply.
void serve_connection(tcp::socket sock, const std::shared_ptr<SocketState>& st, Clock::time_point accepted) {
  boost::system::error_code ec;
  tcp::socket there(st->place ? st->place() : sock.get_executor());
  int fd = sock.release(ec);
  if (ec) {
    sock.close(ec);
    return;
  }
  there.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto conn = std::make_shared<AgentConnection>(std::move(there));
  auto at = conn->sock.get_executor();
  std::weak_ptr<AgentConnection> weak = conn;
  auto id = st->table.add([weak, at] {
    asio::post(at, [weak] {
      boost::system::error_code ignored;
      if (auto c = weak.lock(); c && c->reading) c->sock.close(ignored);
    });
    return false;
  });
  // A fault in one connection ends that connection only.
  asio::co_spawn(at, agent_connection(std::move(conn), id, st, accepted), [](std::exception_ptr) {});
}

// A connection that had sent nothing when it was accepted waits for its first
// byte here, on the listener's thread, where the listener can let it go at
// once; one that sends nothing within first_byte_ms is closed without a reply.
asio::awaitable<void> await_first_byte(std::shared_ptr<tcp::socket> sock, AgentConnections::Id id,
                                       std::shared_ptr<SocketState> st, Clock::time_point accepted) {
  LeaveTable leave{*st, id};
  asio::steady_timer timer(sock->get_executor());
  timer.expires_at(accepted +
                   std::chrono::milliseconds(std::min(st->limits.first_byte_ms, st->limits.read_timeout_ms)));
  auto first = co_await (sock->async_wait(tcp::socket::wait_read, kTuple) || timer.async_wait(kTuple));
  boost::system::error_code ec;
  if (first.index() == 1 || std::get<0>(std::get<0>(first)) || !sock->is_open()) {
    sock->close(ec);  // nothing came, or it was let go
    co_return;
  }
  st->table.remove(id);
  serve_connection(std::move(*sock), st, accepted);
}

}  // namespace

std::string too_large_sentence(size_t max_line) {
  std::string size = max_line % (1u << 20) == 0   ? std::to_string(max_line >> 20) + " MiB"
                     : max_line % (1u << 10) == 0 ? std::to_string(max_line >> 10) + " KiB"
                                                  : std::to_string(max_line) + " bytes";
  return "The request is over " + size + ", more than the engine reads at once. Send it in smaller pieces.";
}

size_t max_request_values(size_t size) { return std::max<size_t>(size / 32, 1u << 18); }

asio::awaitable<Json> answer_agent_request(const AgentHandler& handler, std::string_view line) {
  auto reply = co_await answer_head(handler, read_head(line), line, std::nullopt, [] {});
  co_return reply ? std::move(*reply) : refusal("Unreadable request.");
}

asio::awaitable<Status> agent_listener(AgentHandler handler, std::function<void(const std::string&)> publish,
                                       AgentSocketLimits limits, AgentPlaces places) {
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
  auto st = std::make_shared<SocketState>();
  st->handler = std::move(handler);
  st->limits = limits;
  st->long_lines = places.long_lines;
  st->budget = std::make_shared<LineBudget>(limits.shared_lines);
  st->place = std::move(places.connection);
  for (;;) {
    // Room is made only for a connection that is there to take it.
    co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec && classify_accept_error(ec) == AcceptFailure::kListener) co_return Error(ec.message());
    // The allowance is read each time: it may change under the running engine.
    size_t cap = limits.max_connections ? limits.max_connections : agent_connection_cap(open_file_limit());
    if (!st->table.make_room(cap)) {
      // No connection there has been reading long enough to be let go: new
      // ones wait in the listen queue.
      asio::steady_timer pause(ex, std::chrono::milliseconds(10));
      co_await pause.async_wait(kTuple);
      continue;
    }
    // Every connection is accepted here, on the listener's own thread, so
    // that one that sends nothing can be let go here and now.
    tcp::socket sock(ex);
    co_await acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      switch (classify_accept_error(ec)) {
        case AcceptFailure::kConnection: continue;
        case AcceptFailure::kResources: {
          // Out of descriptors: one still reading its request is let go for
          // it; when that leaves none free yet, connections that end give
          // theirs back in a while.
          if (st->table.let_go_oldest_reader()) continue;
          asio::steady_timer pause(ex, kAcceptPause);
          co_await pause.async_wait(kTuple);
          continue;
        }
        case AcceptFailure::kListener: co_return Error(ec.message());
      }
    }
    auto accepted = Clock::now();
    set_cloexec(sock.native_handle());
    auto peer = sock.remote_endpoint(ec);
    if (ec || !is_loopback(peer.address())) {
      sock.close(ec);
      continue;
    }
    // An agent writes its request as soon as it has connected: it is there
    // by now, unless the client sends nothing.
    if (sock.available(ec) > 0 || ec) {
      serve_connection(std::move(sock), st, accepted);
      continue;
    }
    auto idle = std::make_shared<tcp::socket>(std::move(sock));
    std::weak_ptr<tcp::socket> weak = idle;
    auto id = st->table.add(
        [weak] {
          boost::system::error_code ignored;
          if (auto s = weak.lock()) s->close(ignored);
          return true;
        },
        true);
    asio::co_spawn(ex, await_first_byte(std::move(idle), id, st, accepted), [](std::exception_ptr) {});
  }
}

}  // namespace pelk
