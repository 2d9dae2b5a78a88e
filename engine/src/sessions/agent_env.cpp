/*
 * Builds the environment list for an agent process, appending in this order: PATH with the
 * engine's folder in front, then the socket, member id and token, then the credential variables
 * named by the spec that matches the member's engine word, then a fixed set of extra variables
 * when that word is "claude". Only variables that are set in the engine's own environment are
 * copied.
 */
#include "sessions/agent_env.h"

#include <cstdlib>

#include "base/lossy_utf8.h"
#include "base/process.h"
#include "base/text.h"
#include "detect/load_specs.h"
#include "hub/hub.h"
#include "lanes/shell_rules.h"

namespace pelk {

namespace {

const char* const kClaudeVars[] = {"ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL", "CLAUDE_CODE_USE_BEDROCK",
                                   "CLAUDE_CODE_USE_VERTEX"};

}  // namespace

std::string engine_word(const std::string& engine) {
  // An engine text with no words gives an empty word, and the spec lookup below is then skipped.
  auto words = command_words(engine);
  return words.empty() ? std::string() : std::string(words.front());
}

Result<EnvList> agent_env(Hub& hub, const CrewMember& member, const std::string& token) {
  EnvList env;
  // A ":"-separated list cannot name a folder that holds ":"; entries are
  // otherwise kept as they are, in order.
  std::string path;
  if (hub.program.has_parent_path()) {
    std::string dir = hub.program.parent_path().string();
    // The folder is refused rather than added, because a ":" in it would split it into two PATH
    // entries.
    if (dir.find(':') != std::string::npos)
      return Error("The engine's folder " + lossy_utf8(dir) + " has a colon in its name, which PATH can't hold.");
    path = dir;
  }
  if (const char* p = std::getenv("PATH")) {
    // Example: an engine at /opt/p/pelk with PATH "/usr/bin" gives "/opt/p:/usr/bin". With PATH
    // unset, only the engine's folder remains.
    if (!path.empty()) path += ':';
    path += p;
  }
  env.emplace_back("PATH", lossy_utf8(path));
  env.emplace_back("PELK_SOCK", hub.agent_sock());
  env.emplace_back("PELK_AGENT", member.id);
  env.emplace_back("PELK_TOKEN", token);
  // A member's test run leaves no bytecode caches behind to clash in merges.
  env.emplace_back("PYTHONDONTWRITEBYTECODE", "1");

  std::string word = engine_word(member.engine);
  if (!word.empty()) {
    for (const auto& spec : load_specs(hub.data_dir)) {
      // A spec matches by its id or by its binary name. The first match wins and ends the loop.
      if (spec.id != word && spec.bin != word) continue;
      for (const auto& name : spec.auth_env)
        if (auto v = utf8_env(name.c_str())) env.emplace_back(name, *v);
      break;
    }
  }
  if (word == "claude")
    for (const char* name : kClaudeVars)
      if (auto v = utf8_env(name)) env.emplace_back(name, *v);
  return env;
}

}  // namespace pelk
