// The two client modes that agents run from inside a session: the hook, which
// Claude Code runs before every tool call, and the radio (`pelk todo ...`,
// `pelk order ...`, `pelk squad ...`). Each sends one request line over the
// agents' socket and reads one reply line.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"

namespace pelk {

/// The deny reason when no engine reply was obtained.
inline constexpr std::string_view kHookNoEngine = "The PELK engine isn't answering. Nothing passes until it's back.";
/// The radio's message on standard error when no engine reply was obtained.
inline constexpr std::string_view kRadioNoEngine = "The PELK engine isn't answering. Is the app running?\n";

/// A loopback TCP address parsed from PELK_SOCK.
struct SockAddr {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

/// "tcp:<loopback ip>:<port>" (IPv6 in brackets) → address; none otherwise.
std::optional<SockAddr> parse_sock_addr(std::string_view text);

/// PELK_AGENT and PELK_TOKEN (empty when unset or not UTF-8).
std::pair<std::string, std::string> agent_identity();

/// Sends one request line to `sock` and reads one reply line; none on any failure.
std::optional<Json> radio_send(std::string_view sock, const Json& request);

/// radio_send to PELK_SOCK; none when it is unset.
std::optional<Json> send_to_engine(const Json& request);

/// The line the hook prints: allow, or deny with a reason.
std::string hook_output(bool allow, const std::string& reason);

/// The hook: reads the tool call from standard input, asks the engine, prints the decision.
int hook_client();

/// The radio: sends the words (command word first), prints the reply; 0 when ok.
int radio_client(const std::vector<std::string>& words);

}  // namespace pelk
