/*
 * A fixed table of model providers and their key variables, and a presence check over it that
 * copies variable names but never their values.
 */
#include "detect/keys.h"

#include "base/json.h"

namespace pelk {

const std::vector<KeyProvider>& key_providers() {
  // The table is built once, on the first call; function-local static initialisation is
  // thread-safe.
  static const std::vector<KeyProvider> table = {
      {"Anthropic", {"ANTHROPIC_API_KEY"}},
      {"OpenAI", {"OPENAI_API_KEY"}},
      {"Google Gemini", {"GEMINI_API_KEY", "GOOGLE_API_KEY"}},
      {"OpenRouter", {"OPENROUTER_API_KEY"}},
      {"Groq", {"GROQ_API_KEY"}},
      {"Mistral", {"MISTRAL_API_KEY"}},
      {"xAI", {"XAI_API_KEY"}},
      {"DeepSeek", {"DEEPSEEK_API_KEY"}},
      {"Moonshot", {"MOONSHOT_API_KEY"}},
  };
  return table;
}

std::vector<KeyPresence> key_presence(const std::vector<KeyProvider>& providers, const EnvMap& env) {
  std::vector<KeyPresence> out;
  for (const auto& p : providers) {
    KeyPresence k{p.provider, false, p.vars};
    // One non-empty variable is enough: Google Gemini counts as set when only GOOGLE_API_KEY has a
    // value.
    for (const auto& v : p.vars)
      if (env_has_value(env, v)) k.set = true;
    out.push_back(std::move(k));
  }
  return out;
}

Json to_json(const KeyPresence& k) {
  return Json{{"provider", k.provider}, {"set", k.set}, {"vars", k.vars}};
}

}  // namespace pelk
