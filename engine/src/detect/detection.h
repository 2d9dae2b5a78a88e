// A detection run: which agent tools are installed and signed in, which
// providers have a key, and which local model servers answer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "base/result.h"
#include "detect/env.h"
#include "detect/keys.h"
#include "detect/load_specs.h"
#include "detect/local_server.h"
#include "detect/spec.h"

namespace pelk {

/// What one run found out about one agent tool.
struct EngineReport {
  std::string id;
  std::string name;
  std::string site;
  bool found = false;
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::optional<std::string> signed_in;
  bool chat = false;   // the tool is driven over chat (Claude Code)
  bool caged = false;  // a sandboxed start of the program found can work
};

/// What one run found out about one local model server.
struct LocalServerReport {
  std::string name;
  int port = 0;
  bool up = false;
  std::vector<std::string> models;
};

/// The result of one detection run.
struct DetectionReport {
  std::vector<EngineReport> engines;
  std::vector<KeyPresence> keys;
  std::vector<LocalServerReport> local;
  uint64_t scanned = 0;  // end of the run, seconds since 1970 (UTC)
  std::vector<SkippedSpec> skipped;  // what engines.json has that is not used
};

Json to_json(const EngineReport& e);
Json to_json(const LocalServerReport& l);
/// {"engines", "keys", "local", "scanned", "skipped"}; holds no key value,
/// only presence. Each of "skipped" is {"id", "why"}.
Json to_json(const DetectionReport& r);

/// What a run reads from outside: the environment and where the local servers are.
struct DetectSetup {
  EnvMap env = process_env();
  std::vector<LocalServer> servers = local_servers();
};

/// Finds, probes and checks the sign-in of one tool. `probe_env` is the
/// environment its version probe runs with.
EngineReport detect_engine(const Spec& spec, const std::optional<std::string>& home, bool caged,
                           const EnvMap& env, const std::vector<std::string>& probe_env);

/// A full run over `load_specs(data_dir)`, one thread per tool, then the keys
/// and the local servers. Fails only when a thread cannot be started.
Result<DetectionReport> detect_all(const std::filesystem::path& data_dir, bool sandbox_ok,
                                   const DetectSetup& setup = {});

/// {"caged", "chat", "found", "id", "name", "site"} without probes or sign-in checks.
Json engine_list_item(const Spec& spec, bool sandbox_ok, const EnvMap& env);

/// One engine_list_item per spec of `load_specs(data_dir)`, in order.
Json engine_list(const std::filesystem::path& data_dir, bool sandbox_ok);
Json engine_list(const std::filesystem::path& data_dir, bool sandbox_ok, const EnvMap& env);

/// The names of every key variable of `specs` and of the model providers:
/// they are kept out of the environment of version probes.
std::vector<std::string> key_variable_names(const std::vector<Spec>& specs);

}  // namespace pelk
