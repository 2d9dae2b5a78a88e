// Programs that run the rest of their words as a command, so that what a
// command really starts is seen behind them.
#pragma once

#include <string_view>

namespace pelk {

/// True when `program` (a program_name) runs the rest of its words as a
/// command: command, env, nice, sudo, timeout, xargs, ...
bool is_wrapper(std::string_view program);

/// True when the command starts an interpreter (INTERPRETERS), itself or
/// behind NAME=value assignments and wrappers; a wrapper's words, quoted
/// ones included (su -c '...'), are all looked at.
bool runs_interpreter(std::string_view command);

/// True when the masked command, or the program it starts behind NAME=value
/// assignments and wrappers, carries a risky option (has_dangerous_option).
bool wrapped_dangerous_option(std::string_view masked);

}  // namespace pelk
