// libFuzzer target for the engine's doors: the web server's request reading
// (head, framing, chunked body and trailers, sign-in fields), the JSON parser
// with its depth limit and the one-pass outline that must agree with it, and
// the agents' socket's line handler. The first byte of an input picks the
// door; the rest is what a client would send.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_outline.h"
#include "commands/vetting.h"
#include "server/agent_socket.h"
#include "server/check_access.h"
#include "server/http_limits.h"
#include "server/request_framing.h"
#include "server/url.h"
#include "server/web_state.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace pelk;

namespace {

// Feeds `in` to `parser` through a buffer capped at `cap`, in steps whose
// sizes come from the input itself, the way a socket read delivers them.
// Returns the parser's last error (none when it is done).
template <class Parser>
beast::error_code feed(Parser& parser, beast::flat_buffer& buf, std::string_view& in, size_t cap, size_t step) {
  buf.max_size(std::max(cap, buf.size()));
  for (;;) {
    beast::error_code ec;
    if (buf.size() > 0) {
      size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      if (!ec && parser.is_done()) return ec;
      if (parser.is_header_done() && !ec && std::is_same_v<Parser, http::request_parser<http::empty_body>>) return ec;
      if (ec && ec != http::error::need_more) return ec;
    }
    if (in.empty()) {
      parser.put_eof(ec);
      return ec ? ec : http::error::partial_message;
    }
    size_t room = buf.max_size() - buf.size();
    if (room == 0) return http::error::buffer_overflow;
    size_t n = std::min({room, in.size(), step});
    auto dst = buf.prepare(n);
    std::memcpy(dst.data(), in.data(), n);
    buf.commit(n);
    in.remove_prefix(n);
  }
}

void http_door(std::string_view in, size_t step) {
  static const WebState web{nullptr, std::string(32, 'a'), allowed_hosts_for("127.0.0.1")};
  beast::flat_buffer buf;
  for (int request = 0; request < 4 && !in.empty(); ++request) {
    http::request_parser<http::empty_body> head;
    head.header_limit(kHeadLimit);
    head.body_limit(boost::none);
    size_t before = in.size() + buf.size();
    beast::error_code ec = feed(head, buf, in, kHeadLimit, step);
    if (ec) return;
    size_t head_size = before - in.size() - buf.size();
    const auto& h = head.get();
    std::vector<std::string_view> codings;
    for (const auto& f : h)
      if (f.name() == http::field::transfer_encoding) codings.push_back(f.value());
    if (judge_transfer_encoding(codings, h.version()) != Framing::kReadable) return;
    std::string target(h.target());
    Target t = split_target(target);
    QueryMap query = parse_query(t.query);
    (void)percent_decode(t.path);
    auto get = [&](http::field f) -> std::optional<std::string> {
      auto it = h.find(f);
      if (it == h.end()) return std::nullopt;
      return std::string(it->value());
    };
    auto origins = h.equal_range(http::field::origin);
    AccessRequest access{.origin = get(http::field::origin),
                         .origin_fields = static_cast<size_t>(std::distance(origins.first, origins.second)),
                         .authorization = get(http::field::authorization),
                         .query = &query};
    (void)check_access(web, access);
    if (auto key = get(http::field::sec_websocket_key)) (void)valid_websocket_key(*key);
    if (head.is_done()) continue;
    auto length = head.content_length();
    if (length && *length > kApiBodyLimit) return;
    size_t room = head_size < kHeadLimit ? kHeadLimit - head_size : 0;
    http::request_parser<http::string_body> full{std::move(head)};
    full.body_limit(kApiBodyLimit);
    ec = feed(full, buf, in, std::max(room, kMinReadStep), step);
    if (ec) return;
    (void)parse_json(full.get().body());
  }
}

// The outline reads exactly what the parser reads, counts its values, and
// finds each top-level member as the parser has it.
void check_outline(std::string_view in, const std::optional<Json>& j) {
  static constexpr std::string_view names[] = {"a", "op", "event", ""};
  JsonOutline o = outline_json(in, names);
  if (o.valid != j.has_value()) std::abort();
  if (!j) return;
  size_t values = 0;
  Json::parser_callback_t count = [&](int, Json::parse_event_t e, Json&) {
    values += e != Json::parse_event_t::object_end && e != Json::parse_event_t::array_end;
    return true;
  };
  (void)Json::parse(in.begin(), in.end(), count, false);
  if (o.values != values) std::abort();
  for (size_t k = 0; k < std::size(names); ++k) {
    bool there = j->is_object() && j->contains(std::string(names[k]));
    if (o.found[k].has_value() != there) std::abort();
    if (there && parse_json(*o.found[k]) != j->at(std::string(names[k]))) std::abort();
  }
}

void json_door(std::string_view in) {
  auto j = parse_json(in);
  check_outline(in, j);
  if (!j) return;
  if (json_nesting(in) > kJsonDepthLimit) std::abort();  // read past the limit
  Json copy = *j;
  auto again = parse_json(dump_json(copy));
  if (!again || *again != *j) std::abort();  // the text written does not read back
}

void agent_door(std::string_view in) {
  AgentHandler handler;
  handler.radio = [](std::string, std::string, std::vector<std::string> words) -> asio::awaitable<Result<std::string>> {
    if (words.empty()) co_return Error("No words.");
    co_return words.front();
  };
  handler.vet = [](std::string, std::string, Json event) -> asio::awaitable<HookDecision> {
    co_return HookDecision{event.is_object(), dump_json(event).substr(0, 16)};
  };
  // The seeds' agent "m" is known; any other is refused before its event is read.
  handler.check_caller = [](const std::string& agent, const std::string&) -> std::optional<std::string> {
    if (agent == "m") return std::nullopt;
    return "Unknown caller.";
  };
  asio::io_context io;
  std::string line(in);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Json reply = co_await answer_agent_request(handler, line);
        if (!reply.is_object()) std::abort();
        (void)dump_json(reply);
      },
      asio::detached);
  io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (data[0] % 3) {
    case 0: http_door(in, 1 + data[1] * 64u); break;
    case 1: json_door(in); break;
    default: agent_door(in); break;
  }
  return 0;
}
