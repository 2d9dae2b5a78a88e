// Agent tools the engine can run as squad members.
#pragma once

#include <string>
#include <vector>

namespace pelk {

/// One agent command-line tool.
struct Spec {
  std::string id;                       // the engine's key; unique within a list
  std::string name;                     // display name
  std::string bin;                      // program name searched on PATH
  std::string site;                     // public web page ("https://..."), or empty
  std::vector<std::string> auth_files;  // credential files, relative to HOME
  std::vector<std::string> auth_env;    // variables that hold an API key
  bool sure = true;                     // whether finding no credential means "none"
};

/// A spec with `sure` true.
Spec make_spec(std::string id, std::string name, std::string bin, std::string site,
               std::vector<std::string> auth_files, std::vector<std::string> auth_env);

/// The twelve built-in specs, in their fixed order.
std::vector<Spec> builtin_specs();

/// The eight model-provider key variables shared by several tools.
const std::vector<std::string>& provider_keys();

}  // namespace pelk
