// The Claude Code command line: hook settings, the arguments in their order,
// and the stream-json line that carries one message.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"

namespace pelk {

/// The command Claude Code runs (through the shell) before every tool call:
/// the engine's program path in double quotes, then " hook". The characters
/// that keep a meaning inside double quotes (" \ $ `) are escaped.
std::string hook_command(const std::filesystem::path& program);

/// The text of "--settings": one PreToolUse hook for every tool, running `command`.
std::string hook_settings(const std::string& command);

/// What varies in a Claude Code command line.
struct ClaudeArgs {
  std::string settings;                 // the hook settings text
  std::string system_prompt;            // appended to Claude Code's own
  std::optional<std::string> resume;    // the session to resume
  std::optional<std::string> model;     // PELK_CLAUDE_MODEL, when set
};

/// The arguments after the program, in their fixed order.
std::vector<std::string> claude_args(const ClaudeArgs& a);

/// PELK_CLAUDE_MODEL of the engine's environment, when set and valid UTF-8.
std::optional<std::string> claude_model_env();

/// One user message as a stream-json line (without the line feed): the text
/// alone, or the pictures followed by the text when it is not blank.
std::string user_line(const std::string& text, const std::vector<Json>& pictures);

}  // namespace pelk
