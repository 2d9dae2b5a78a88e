#include "workspaces/protected_names.h"

#include <string>

#include "base/text.h"

namespace pelk {

namespace {

// A missing ".git" and ".pelk" are made by the engine, so that no member can
// make a repository or the engine's folders where the engine looks for them.
constexpr ProtectedName kNames[] = {
    {".git", KeptIn::every_lane, true, false, true},
    {".pelk", KeptIn::every_lane, true, true, false},
    {".claude", KeptIn::edit_lane, true, false, true},
    {".codex", KeptIn::edit_lane, true, false, false},
    {".gemini", KeptIn::edit_lane, true, false, false},
    {".mcp.json", KeptIn::edit_lane, false, false, false},
    {".husky", KeptIn::edit_lane, false, false, false},
    {".githooks", KeptIn::edit_lane, false, false, false},
    {".qwen", KeptIn::edit_lane, false, false, false},
    {".goose", KeptIn::edit_lane, false, false, false},
    {"lefthook.yml", KeptIn::edit_lane, false, false, false},
    {".lefthook.yml", KeptIn::edit_lane, false, false, false},
    {".pre-commit-config.yaml", KeptIn::edit_lane, false, false, false},
    {"opencode.json", KeptIn::edit_lane, false, false, false},
    {".aider.conf.yml", KeptIn::edit_lane, false, false, false},
    {".opencode", KeptIn::edit_lane, false, false, false},
    {"opencode.jsonc", KeptIn::edit_lane, false, false, false},
    {"lefthook-local.yml", KeptIn::edit_lane, false, false, false},
    {".lefthook-local.yml", KeptIn::edit_lane, false, false, false},
    {".config/lefthook.yml", KeptIn::edit_lane, false, false, false},
    {".config/lefthook-local.yml", KeptIn::edit_lane, false, false, false},
    {".lefthook", KeptIn::edit_lane, false, false, false},
    {".lefthook-local", KeptIn::edit_lane, false, false, false},
    // Members edit these freely; a branch that changes them still waits.
    {".vscode", KeptIn::none, false, false, false},
    {".cursor", KeptIn::none, false, false, false},
    {".gitmodules", KeptIn::none, false, false, true},
    {".gitattributes", KeptIn::none, false, false, true},
};

// True when `path` is `name` or lies below it.
bool is_or_below(std::string_view path, std::string_view name) {
  return path.substr(0, name.size()) == name && (path.size() == name.size() || path[name.size()] == '/');
}

}  // namespace

std::span<const ProtectedName> protected_names() { return kNames; }

bool touches_protected_name(std::string_view path) {
  const std::string lower = ascii_lower(path);
  for (std::string_view p = lower;;) {
    const bool top = p.size() == lower.size();
    for (const auto& n : kNames)
      if ((top || n.any_depth) && is_or_below(p, n.name)) return true;
    size_t slash = p.find('/');
    if (slash == std::string_view::npos) return false;
    p.remove_prefix(slash + 1);
  }
}

}  // namespace pelk
