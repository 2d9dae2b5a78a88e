/*
 * Runs detection. Each spec gets its own thread that looks the program up on PATH, probes its
 * version and checks its sign-in; the provider keys and then the local servers are checked
 * afterwards on the calling thread. Every lookup reads the EnvMap it is given, PATH included, so a
 * caller can hand in its own. engine_list gives a cheaper per-spec list that only looks up the
 * program, with no probe or sign-in check.
 */
#include "detect/detection.h"

#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "base/lossy_utf8.h"
#include "detect/auth.h"
#include "detect/load_specs.h"
#include "detect/version_probe.h"
#include "workspaces/engine_path.h"
#include "workspaces/sandbox_program.h"

namespace pelk {
namespace {

// An unset value becomes JSON null rather than a missing key, so every report has the same keys.
Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Whether a sandboxed start of the program found at `path` can work: the
// sandbox can be used, and the program and its interpreter can be followed
// to files that the sandbox can put back.
bool caged_start(bool sandbox_ok, const std::optional<std::string>& path, const EnvMap& env) {
  // An unusable sandbox gives false. A usable sandbox with no program found gives true, since
  // there is nothing to follow.
  if (!sandbox_ok || !path) return sandbox_ok;
  // PATH comes from the given map, or is empty when it is unset there.
  return reach_program(*path, env_get(env, "PATH").value_or(""), false).ok();
}

}  // namespace

Json to_json(const EngineReport& e) {
  return Json{{"caged", e.caged},
              {"chat", e.chat},
              {"found", e.found},
              {"id", e.id},
              {"name", e.name},
              {"path", opt_text(e.path)},
              {"signed_in", opt_text(e.signed_in)},
              {"site", e.site},
              {"version", opt_text(e.version)}};
}

Json to_json(const LocalServerReport& l) {
  return Json{{"models", l.models}, {"name", l.name}, {"port", l.port}, {"up", l.up}};
}

Json to_json(const DetectionReport& r) {
  Json engines = Json::array(), keys = Json::array(), local = Json::array();
  for (const auto& e : r.engines) engines.push_back(to_json(e));
  for (const auto& k : r.keys) keys.push_back(to_json(k));
  for (const auto& l : r.local) local.push_back(to_json(l));
  Json skipped = Json::array();
  for (const auto& s : r.skipped) skipped.push_back(Json{{"id", s.id}, {"why", s.why}});
  return Json{{"engines", engines}, {"keys", keys}, {"local", local}, {"scanned", r.scanned}, {"skipped", skipped}};
}

// Names can repeat, for example GEMINI_API_KEY from a spec and from the Google Gemini provider;
// env_list_without puts them in a set, so the repeats do no harm.
std::vector<std::string> key_variable_names(const std::vector<Spec>& specs) {
  std::vector<std::string> names;
  for (const auto& s : specs) names.insert(names.end(), s.auth_env.begin(), s.auth_env.end());
  for (const auto& p : key_providers()) names.insert(names.end(), p.vars.begin(), p.vars.end());
  return names;
}

EngineReport detect_engine(const Spec& spec, const std::optional<std::string>& home, bool caged,
                           const EnvMap& env, const std::vector<std::string>& probe_env) {
  EngineReport r;
  r.id = spec.id;
  r.name = spec.name;
  r.site = spec.site;
  r.chat = spec.id == "claude";
  auto path = find_outside_missions(spec.bin, env_get(env, "PATH").value_or(""));
  r.caged = caged_start(caged, path, env);
  if (path) {
    r.found = true;
    r.path = lossy_utf8(*path);
    // The version is probed only when the program was found, and the probe runs with the key
    // variables removed.
    r.version = probe_version(*path, probe_env);
  }
  // Sign-in is checked even when the program was not found.
  r.signed_in = auth_status(spec, home, env);
  return r;
}

Result<DetectionReport> detect_all(const std::filesystem::path& data_dir, bool sandbox_ok,
                                   const DetectSetup& setup) {
  const auto home = home_dir(setup.env);
  std::vector<SkippedSpec> skipped;
  const auto specs = load_specs(data_dir, &skipped);
  // Tools never see a key while they print their version: what they print is shown.
  const auto probe_env = env_list_without(setup.env, key_variable_names(specs));

  // There is one slot per spec, so the engines keep spec order whatever order the threads finish
  // in; a thread that throws leaves its slot empty.
  std::vector<std::optional<EngineReport>> found(specs.size());
  std::vector<std::thread> threads;
  threads.reserve(specs.size());
  bool spawn_failed = false;
  for (size_t i = 0; i < specs.size(); ++i) {
    try {
      // The lambda captures by reference, which is why every thread is joined before these locals
      // go out of scope.
      threads.emplace_back([&, i] {
        try {
          found[i] = detect_engine(specs[i], home, sandbox_ok, setup.env, probe_env);
        } catch (...) {
          // This tool is left out of the report; the others stay.
        }
      });
    } catch (const std::system_error&) {
      // Threads that were already started are still joined before the error is returned:
      // destroying a joinable std::thread would call std::terminate.
      spawn_failed = true;
      break;
    }
  }
  for (auto& t : threads) t.join();
  if (spawn_failed) return Error("failed to spawn thread");

  DetectionReport report;
  for (auto& r : found)
    if (r) report.engines.push_back(std::move(*r));
  report.keys = key_presence(key_providers(), setup.env);
  for (const auto& s : setup.servers) {
    // A server starts as down with no models; the servers are probed one after another, each
    // bounded by its own timeouts.
    LocalServerReport l{s.name, s.port, false, {}};
    if (auto names = probe_local_server(s.port, s.path, s.list_key, s.name_key)) {
      l.up = true;
      l.models = std::move(*names);
    }
    report.local.push_back(std::move(l));
  }
  report.skipped = std::move(skipped);
  // The time is taken after all probes, so it marks the end of the run.
  report.scanned = unix_now();
  return report;
}

Json engine_list_item(const Spec& spec, bool sandbox_ok, const EnvMap& env) {
  auto path = find_outside_missions(spec.bin, env_get(env, "PATH").value_or(""));
  return Json{{"caged", caged_start(sandbox_ok, path, env)},
              {"chat", spec.id == "claude"},
              {"found", path.has_value()},
              {"id", spec.id},
              {"name", spec.name},
              {"site", spec.site}};
}

Json engine_list(const std::filesystem::path& data_dir, bool sandbox_ok, const EnvMap& env) {
  Json out = Json::array();
  // load_specs reads engines.json again on every call, and nothing is collected as skipped here.
  for (const auto& s : load_specs(data_dir)) out.push_back(engine_list_item(s, sandbox_ok, env));
  return out;
}

Json engine_list(const std::filesystem::path& data_dir, bool sandbox_ok) {
  return engine_list(data_dir, sandbox_ok, process_env());
}

}  // namespace pelk
