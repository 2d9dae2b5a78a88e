/*
 * Builds the pieces of a Claude Code invocation: the shell hook command, the settings JSON that
 * holds it, the argument vector, and the stream-json line for one user message. The output of
 * hook_command feeds hook_settings, and that text goes into ClaudeArgs.settings for claude_args.
 */
#include "sessions/claude_command.h"

#include <cstdlib>

#include "base/json.h"
#include "base/lossy_utf8.h"
#include "base/process.h"
#include "base/text.h"

namespace pelk {

std::string hook_command(const std::filesystem::path& program) {
  std::string path = lossy_utf8(program.string());
  std::string quoted;
  for (char c : path) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
    quoted += c;
  }
  return "\"" + quoted + "\" hook";
}

std::string hook_settings(const std::string& command) {
  Json hook = {{"command", command}, {"timeout", 660}, {"type", "command"}};
  // The single entry has matcher "*", so the command runs before every tool call.
  Json entry = {{"hooks", Json::array({hook})}, {"matcher", "*"}};
  Json settings = {{"hooks", {{"PreToolUse", Json::array({entry})}}}};
  return dump_json(settings);
}

std::vector<std::string> claude_args(const ClaudeArgs& a) {
  std::vector<std::string> v = {"-p",
                                "--input-format",
                                "stream-json",
                                "--output-format",
                                "stream-json",
                                "--verbose",
                                "--include-partial-messages",
                                "--settings",
                                a.settings,
                                "--setting-sources",
                                "",
                                "--strict-mcp-config",
                                "--mcp-config",
                                "{\"mcpServers\":{}}",
                                "--append-system-prompt",
                                a.system_prompt};
  // The optional flags follow the fixed ones, with --resume before --model, and each is left out
  // when unset.
  if (a.resume) {
    v.push_back("--resume");
    v.push_back(*a.resume);
  }
  if (a.model) {
    v.push_back("--model");
    v.push_back(*a.model);
  }
  return v;
}

std::optional<std::string> claude_model_env() { return utf8_env("PELK_CLAUDE_MODEL"); }

std::string user_line(const std::string& text, const std::vector<Json>& pictures) {
  Json content;
  // With no pictures the content is the bare text string. Otherwise it is an array of the picture
  // blocks in order, with a text block last only when the text isn't blank: one picture with text
  // "  " gives a one-element array.
  if (pictures.empty()) {
    content = text;
  } else {
    content = Json::array();
    for (const auto& p : pictures) content.push_back(p);
    if (!trim(text).empty()) content.push_back(Json{{"text", text}, {"type", "text"}});
  }
  Json line = {{"message", {{"content", std::move(content)}, {"role", "user"}}}, {"type", "user"}};
  return dump_json(line);
}

}  // namespace pelk
