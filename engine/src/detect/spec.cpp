/*
 * Builds the fixed table of agent tools the engine knows: make_spec fills one entry with sure set,
 * provider_keys gives the shared list of API-key variables, and builtin_specs assembles twelve
 * entries in order, then marks two of them not sure.
 */
#include "detect/spec.h"

namespace pelk {

Spec make_spec(std::string id, std::string name, std::string bin, std::string site,
               std::vector<std::string> auth_files, std::vector<std::string> auth_env) {
  Spec s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.bin = std::move(bin);
  s.site = std::move(site);
  s.auth_files = std::move(auth_files);
  s.auth_env = std::move(auth_env);
  // Sure is the default here; builtin_specs clears it afterwards for the entries where finding no
  // credential is not to count as none.
  s.sure = true;
  return s;
}

const std::vector<std::string>& provider_keys() {
  // A function-local static is built once, on the first call, and is safe under concurrent first
  // calls, so callers may keep the returned reference.
  static const std::vector<std::string> keys = {
      "ANTHROPIC_API_KEY", "OPENAI_API_KEY",   "OPENROUTER_API_KEY", "GEMINI_API_KEY",
      "GROQ_API_KEY",      "DEEPSEEK_API_KEY", "MISTRAL_API_KEY",    "XAI_API_KEY",
  };
  return keys;
}

std::vector<Spec> builtin_specs() {
  // opencode, aider and goose take this whole list as their key variables; the other entries name
  // their own.
  const auto& any = provider_keys();
  std::vector<Spec> v = {
      make_spec("claude", "Claude Code", "claude", "https://docs.anthropic.com/en/docs/claude-code",
                {".claude/.credentials.json"}, {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN"}),
      make_spec("codex", "Codex", "codex", "https://github.com/openai/codex", {".codex/auth.json"},
                {"OPENAI_API_KEY", "CODEX_API_KEY"}),
      make_spec("gemini", "Gemini CLI", "gemini", "https://github.com/google-gemini/gemini-cli",
                {".gemini/oauth_creds.json"},
                {"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_APPLICATION_CREDENTIALS"}),
      make_spec("opencode", "OpenCode", "opencode", "https://opencode.ai",
                {".local/share/opencode/auth.json"}, any),
      make_spec("cursor-agent", "Cursor", "cursor-agent", "https://cursor.com/cli", {}, {"CURSOR_API_KEY"}),
      make_spec("aider", "Aider", "aider", "https://aider.chat", {}, any),
      make_spec("qwen", "Qwen Code", "qwen", "https://github.com/QwenLM/qwen-code",
                {".qwen/oauth_creds.json"}, {"DASHSCOPE_API_KEY"}),
      make_spec("amp", "Amp", "amp", "https://ampcode.com", {}, {"AMP_API_KEY"}),
      make_spec("goose", "Goose", "goose", "https://block.github.io/goose", {".config/goose/config.yaml"},
                any),
      make_spec("copilot", "Copilot CLI", "copilot", "https://github.com/github/copilot-cli",
                {".copilot/config.json"}, {"COPILOT_GITHUB_TOKEN", "GH_TOKEN", "GITHUB_TOKEN"}),
      make_spec("kimi", "Kimi", "kimi", "https://github.com/MoonshotAI/kimi-cli", {},
                {"MOONSHOT_API_KEY", "KIMI_API_KEY"}),
      make_spec("grok", "Grok CLI", "grok", "https://github.com/superagent-ai/grok-cli", {},
                {"GROK_API_KEY", "XAI_API_KEY"}),
  };
  // These two keep sure false, so finding none of their listed files or variables does not mean
  // they have no credential.
  for (auto& s : v)
    if (s.id == "opencode" || s.id == "goose") s.sure = false;
  return v;
}

}  // namespace pelk
