// The roster: the roles the squad can hire.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

/// A role from its five fields; `lane` is "READ" or "WRITE".
Role make_role(std::string name, std::string slug, std::string job, std::string does, std::string lane);

/// The seven built-in roles, in order.
std::vector<Role> builtin_roster();

/// The roles of packs/jungle/pack.json under `ui_dir`, else packs/default/pack.json,
/// else the built-in roster. Never fails.
std::vector<Role> load_roster(const std::filesystem::path& ui_dir);

/// The roles of one "pack.json" text (at most 12); none when it holds none.
std::optional<std::vector<Role>> parse_pack(std::string_view text);

/// `text` trimmed, when it is not empty, has at most `max_chars` characters and
/// holds only spaces, Unicode letters and digits and the characters of `extra`.
std::optional<std::string> clean_text(std::string_view text, size_t max_chars, std::string_view extra);

}  // namespace pelk
