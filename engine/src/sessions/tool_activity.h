// How a tool call shows: its verb and target in the chat, the station it puts
// the member at, and the summary of its result.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fwd.h"

namespace pelk {

/// "Ran", "Edited", "Searched", ...; "Used" for any other tool.
std::string tool_verb(std::string_view tool);

/// What the call was done to (a path relative to the work folder, a command, a pattern, ...).
std::string tool_arg(std::string_view tool, const Json& input, std::string_view work_dir);

/// The station and label a member shows while the tool runs.
std::pair<std::string, std::string> tool_station(std::string_view tool, const Json& input);

/// The short outcome shown beside a finished call.
std::string result_summary(std::string_view tool, std::string_view content, bool is_error, bool blocked);

/// The "text" of every object in a content array that has one, in order.
std::vector<std::string> block_texts(const Json& blocks);

/// Elements that are objects with "status" "completed".
size_t count_done_todos(const Json& todos);

/// {"st", "text"} for a todo item with non-blank content; none otherwise.
std::optional<Json> todo_item_json(const Json& item);

}  // namespace pelk
