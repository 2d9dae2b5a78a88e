// The roster: the roles the squad can hire.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pelk {

/// One role of the roster.
struct Role {
  std::string name;  // shown to people; the name of a member hired for it
  std::string slug;  // the hired member's face
  std::string job;   // the hired member's role
  std::string does;  // a short description
  std::string lane;  // stored lane word
};

/// The seven built-in roles, in order.
std::vector<Role> builtin_roster();

/// The roles of packs/jungle/pack.json under `ui_dir`, else packs/default/pack.json,
/// else the built-in roster. Never fails.
std::vector<Role> load_roster(const std::filesystem::path& ui_dir);

}  // namespace pelk
