/*
 * Reads a request's JSON body, signs the request in and runs one UI command on the hub, turning
 * its result or error into a status and a compact body. api_command is the entry for a
 * connection's task: it hands api_handler to the hub's blocking pool and awaits the reply there,
 * or calls it directly for "state" or when the hub has no pool.
 */
#include "server/api_handler.h"

#include "base/json.h"
#include "base/text.h"
#include "commands/commands.h"
#include "hub/blocking_work.h"
#include "server/blocking_call.h"

namespace pelk {

bool is_json_content_type(std::string_view ct) {
  std::string t = ascii_lower(trim(ct.substr(0, ct.find(';'))));
  auto slash = t.find('/');
  if (slash == std::string::npos || t.substr(0, slash) != "application") return false;
  std::string_view sub = std::string_view(t).substr(slash + 1);
  // Only the part before ';' counts, lowered and trimmed, so "Application/LD+JSON; charset=utf-8"
  // passes; the size check refuses a bare "+json" subtype such as "application/+json".
  return sub == "json" || (sub.size() > 5 && sub.substr(sub.size() - 5) == "+json");
}

std::optional<Json> read_json_body(const std::optional<std::string>& content_type, std::string_view body) {
  if (!content_type || !is_json_content_type(*content_type) || body.empty()) return std::nullopt;
  return parse_json(body);
}

ApiReply not_signed_in() { return {401, R"({"error":"Not signed in to the engine."})"}; }

ApiReply api_handler(const WebState& web, const std::string& command, const AccessRequest& access,
                     const std::optional<Json>& body) {
  if (!check_access(web, access)) return not_signed_in();
  // Static, so every request without a body passes the same empty object by reference.
  static const Json kNoArgs = Json::object();
  auto result = command_text(*web.hub, command, body ? *body : kNoArgs);
  if (!result) return {400, dump_json(Json{{"error", result.error().text}})};
  return {200, std::move(*result)};
}

bool runs_on_door_thread(std::string_view command) { return command == "state"; }

boost::asio::awaitable<ApiReply> api_command(const WebState& web, std::string command, AccessRequest access,
                                             std::optional<Json> body) {
  std::shared_ptr<BlockingPool> pool = blocking_pool(*web.hub);
  // Without a pool every command runs on the calling I/O thread, blocking ones included.
  if (!pool || runs_on_door_thread(command)) co_return api_handler(web, command, access, body);
  // Named before the co_await: a temporary in its expression may be let go twice.
  std::function<ApiReply()> run = [&web, command = std::move(command), access = std::move(access),
                                   body = std::move(body)] { return api_handler(web, command, access, body); };
  // run captures web by reference but moves command, access and body in, so web must live until
  // the pool's job ends; the task resumes on its own executor with the reply or the job's
  // exception.
  co_return co_await on_blocking_pool<ApiReply>(*pool, std::move(run));
}

}  // namespace pelk
