// The judge of one tool call of a squad member: allow, ask the commander, or deny.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "lanes/grant.h"
#include "lanes/lane.h"

namespace pelk {

/// What the judge is given for one call.
struct LaneContext {
  std::filesystem::path work_dir;  // the member's working folder
  std::filesystem::path data_dir;  // the engine's data folder
  std::vector<Grant> grants;       // the member's grants
  Lane lane = Lane::Look;
  bool data_dir_canonical = false;  // data_dir is canonical already (it never moves)
  // Where the agent's shell stands (the hook's cwd); empty: the working folder.
  std::filesystem::path shell_dir = {};
  // The member runs in a sandbox that mounts its working folder read-only.
  bool folder_read_only = false;
};

/// The judge's answer. Ask: `text` is a lower-case phrase completing
/// "{} wants to {}" and `offer` is what an answer of "always" stores (none
/// when no grant could cover the call, or the call is too long to be shown).
/// Deny: `text` is one sentence for the agent. Allow: both empty.
struct Verdict {
  enum class Kind { Allow, Ask, Deny };
  Kind kind = Kind::Allow;
  std::string text;
  std::optional<Grant> offer;

  static Verdict allow();
  static Verdict ask(std::string title, std::optional<Grant> offer);
  static Verdict deny(std::string sentence);
  bool operator==(const Verdict& other) const = default;
};

/// Decides one tool call (tool name compared exactly; input as the agent sent
/// it). Reads the file system, never writes, takes no lock, never fails.
Verdict judge_tool_call(const LaneContext& context, std::string_view tool, const Json& input);

/// The whole of what a call asks about, for the commander to see before
/// answering: a shell call's command (trimmed), a fetch's URL, the paths of a
/// read or write call (and a search's pattern), one to a line; empty for
/// other tools, whose name says it.
std::string call_subject(std::string_view tool, const Json& input);

/// How much of a call's subject a person is shown whole, in characters.
inline constexpr size_t kWholeSubjectChars = 4000;

/// The subject as the commander is shown it: whole up to kWholeSubjectChars
/// characters; past that its start and its end with the count of the
/// characters left out between them. `cut`, when given, says which it was.
std::string shown_subject(std::string_view subject, bool* cut = nullptr);

}  // namespace pelk
