// Whether the engine can show its web interface: the answer it gives at "/".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelk {

/// The status line's code and reason phrase of one HTTP answer.
struct HttpStatus {
  int code = 0;
  std::string reason;
};

/// A connection to 127.0.0.1:`port` (close-on-exec), each read and write
/// bounded by `timeout_ms` when it is above 0; -1 when none could be made.
int connect_loopback(uint16_t port, int64_t timeout_ms = 0);

/// The status of "GET /" on the engine at 127.0.0.1:`port`; none when no
/// answer could be read within `timeout_ms`.
std::optional<HttpStatus> engine_page_status(uint16_t port, int64_t timeout_ms);

/// The status from the first line of an HTTP answer ("HTTP/1.1 404 Not Found").
std::optional<HttpStatus> parse_status_line(const std::string& line);

/// The failure text when the engine answered `status` at "/": it names the web
/// interface folder `ui` and says whether it is there.
std::string page_failure_text(const HttpStatus& status, const std::string& ui, bool ui_exists);

/// The same failure as one line for the shell's standard error: the text's
/// first sentence and the folder it names.
std::string page_failure_line(const HttpStatus& status, const std::string& ui, bool ui_exists);

}  // namespace pelk
