// The page commands: the dispatcher that the command bridge hands each allowed
// call to, and the bodies that belong to no other file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "context/command_authority.h"
#include "shell/shell.h"

namespace pelk {

/// The way to answer one call: a JSON value (null for none) or an error text.
/// Called once, on the main loop.
using Reply = std::function<void(Result<Json>)>;

/// One call from a page.
struct CommandCall {
  std::string name;
  Json args = Json::object();
  GtkWindow* window = nullptr;  // the calling page's window
};

/// Runs the named command and answers through `reply`; false (and no answer)
/// for a name that is not a page command. Main loop only.
bool invoke_handler(Shell& shell, const CommandCall& call, Reply reply);

/// Who may call each page command, for the command authority.
std::vector<CommandRule> page_command_rules();

/// The shell's twelve page commands, in name order.
const std::vector<std::string>& shell_command_names();

/// The six window commands that pages may call, in name order.
const std::vector<std::string>& window_command_keys();

/// The first `limit` characters of `text` and "…", or the text when not longer.
std::string truncate_chars(std::string_view text, size_t limit);

/// Checks a link for open_link: its normalised form, or "That isn't a link." /
/// "Only web links can be opened.".
Result<std::string> web_link(std::string_view url);

/// The tray item text for a count of open questions.
std::string needs_text(uint32_t count);

}  // namespace pelk
