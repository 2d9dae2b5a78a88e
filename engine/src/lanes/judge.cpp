#include "lanes/judge.h"

#include "base/json.h"
#include "base/text.h"
#include "lanes/command_lists.h"
#include "lanes/data_reach.h"
#include "lanes/git_files.h"
#include "lanes/git_reach.h"
#include "lanes/git_ref_writes.h"
#include "lanes/glob_reach.h"
#include "lanes/path_rules.h"
#include "lanes/path_text.h"
#include "lanes/shell_rules.h"
#include "lanes/shell_tokens.h"
#include "lanes/wrappers.h"
#include "lanes/written_names.h"

namespace pelk {

namespace fs = std::filesystem;

Verdict Verdict::allow() { return Verdict{Kind::Allow, {}, std::nullopt}; }

Verdict Verdict::ask(std::string title, std::optional<Grant> offer) {
  return Verdict{Kind::Ask, std::move(title), std::move(offer)};
}

Verdict Verdict::deny(std::string sentence) {
  return Verdict{Kind::Deny, std::move(sentence), std::nullopt};
}

namespace {

constexpr size_t kTitleChars = 120;

const char kUnresolvable[] = "That path can't be resolved.";
const char kEngineData[] = "The engine's own data is off limits.";

enum class Group { Allowed, Read, Write, Shell, WebFetch, Other };

Group group_of(std::string_view tool) {
  static constexpr std::string_view kAllowed[] = {"Task",       "Agent",        "TodoWrite",
                                                  "WebSearch",  "ToolSearch",   "ExitPlanMode",
                                                  "AskUserQuestion"};
  static constexpr std::string_view kRead[] = {"LS", "Read", "Grep", "Glob", "NotebookRead"};
  static constexpr std::string_view kWrite[] = {"Edit", "Write", "MultiEdit", "NotebookEdit"};
  for (auto t : kAllowed)
    if (tool == t) return Group::Allowed;
  for (auto t : kRead)
    if (tool == t) return Group::Read;
  for (auto t : kWrite)
    if (tool == t) return Group::Write;
  if (tool == "Bash") return Group::Shell;
  if (tool == "WebFetch") return Group::WebFetch;
  return Group::Other;
}

// The paths of a read or write call: every one of its path keys that holds
// a string, in key order.
std::vector<std::string> tool_paths(const Json& input) {
  std::vector<std::string> out;
  for (const char* key : {"file_path", "path", "notebook_path"}) {
    if (auto s = json_string(input, key)) out.push_back(std::move(*s));
  }
  return out;
}

const fs::path& base_of(const LaneContext& ctx) {
  return ctx.shell_dir.empty() ? ctx.work_dir : ctx.shell_dir;
}

bool inside(const std::optional<std::string>& canon_folder, const std::string& p) {
  return canon_folder && text_is_inside(*canon_folder, p);
}

// The canonical data folder, knowing `existing` (see canonical_folder_near).
std::optional<std::string> data_folder(const LaneContext& ctx, std::string_view existing) {
  if (ctx.data_dir_canonical) return ctx.data_dir.native();
  return canonical_folder_near(ctx.data_dir, existing);
}

// Deny outranks Ask, Ask outranks Allow; among equals the first stands.
void keep_strictest(Verdict& kept, Verdict v) {
  auto rank = [](Verdict::Kind k) { return k == Verdict::Kind::Deny ? 2 : k == Verdict::Kind::Ask ? 1 : 0; };
  if (rank(v.kind) > rank(kept.kind)) kept = std::move(v);
}

Verdict judge_read_path(const LaneContext& ctx, const std::string& path) {
  size_t known = 0;
  std::optional<std::string> p = resolve_tool_text(base_of(ctx), path, &known);
  if (!p) return Verdict::deny(kUnresolvable);
  std::string_view existing = std::string_view(*p).substr(0, known);
  if (inside(data_folder(ctx, existing), *p)) return Verdict::deny(kEngineData);
  if (inside(canonical_folder_near(ctx.work_dir, existing), *p)) return Verdict::allow();
  Grant grant = Grant::command("read:" + *p);
  if (grants_contain(ctx.grants, grant)) return Verdict::allow();
  return Verdict::ask("read " + *p + " (outside the mission folder)", std::move(grant));
}

Verdict judge_read(const LaneContext& ctx, std::string_view tool, const Json& input) {
  std::vector<std::string> paths = tool_paths(input);
  if (tool == "Glob") {
    // The folders its pattern can reach are read as well: "/outside/**",
    // "{../outside,src}/*" and "*/../../*" search outside.
    if (std::optional<std::string> pattern = json_string(input, "pattern")) {
      std::string search = json_string(input, "path").value_or("");
      for (std::string& folder : glob_pattern_folders(*pattern, search)) paths.push_back(std::move(folder));
    }
  }
  // Without a path the tool reads where the shell stands.
  if (paths.empty() && !ctx.shell_dir.empty() && ctx.shell_dir != ctx.work_dir) {
    paths.push_back(ctx.shell_dir.string());
  }
  Verdict v = Verdict::allow();
  for (const std::string& path : paths) keep_strictest(v, judge_read_path(ctx, path));
  return v;
}

Verdict judge_write_path(const LaneContext& ctx, const std::string& path) {
  size_t known = 0;
  std::optional<std::string> p = resolve_tool_text(base_of(ctx), path, &known);
  if (!p) return Verdict::deny(kUnresolvable);
  std::string_view existing = std::string_view(*p).substr(0, known);
  if (inside(data_folder(ctx, existing), *p)) return Verdict::deny(kEngineData);
  std::optional<std::string> folder = canonical_folder_near(ctx.work_dir, existing);
  if (!inside(folder, *p)) {
    return Verdict::deny(*p +
                         " is outside this mission's folder. The squad only writes inside its "
                         "own mission.");
  }
  if (text_touches_protected(*folder, *p) || in_repository_files(*folder, *p)) {
    return Verdict::deny(
        "That file steers the crew (agent settings, hooks, MCP servers, git hooks). Only the "
        "commander changes it.");
  }
  if (ctx.lane == Lane::Edit || ctx.lane == Lane::Full) return Verdict::allow();
  // No answer of the commander's could make this write happen.
  if (ctx.folder_read_only) {
    return Verdict::deny(
        "On the look lane your sandbox keeps the mission's folder read-only, so this write can't happen. To "
        "change files, ask the commander to move you to the edit lane.");
  }
  if (grants_contain(ctx.grants, Grant::write())) return Verdict::allow();
  std::optional<std::string_view> rest = relative_text(*p, *folder);
  std::string shown = rest ? std::string(*rest) : *p;
  return Verdict::ask("write to " + shown, Grant::write());
}

Verdict judge_write(const LaneContext& ctx, const Json& input) {
  std::vector<std::string> paths = tool_paths(input);
  if (paths.empty()) return Verdict::deny("No file path given.");
  Verdict v = Verdict::allow();
  for (const std::string& path : paths) keep_strictest(v, judge_write_path(ctx, path));
  return v;
}

// True when the command names a file that steers the crew, as written or
// as the shell reads its words: quotes and escapes may split the name.
bool shell_touches_protected(std::string_view command) {
  if (command_touches_protected(command)) return true;
  std::string words;
  for (const ShellToken& w : shell_tokens(command)) {
    words += w.text;
    words += ' ';
  }
  return command_touches_protected(words);
}

// True when the command writes, by a name in its words or in a patch it
// applies, a file inside the working folder that steers the crew or that git reads as a repository's
// own (a HEAD anywhere, a repository's config, hooks and refs).
bool writes_steering_files(const LaneContext& ctx, std::string_view command) {
  std::vector<std::string> names = written_names(command);
  for (std::string& n : patch_targets(command, base_of(ctx))) names.push_back(std::move(n));
  if (names.empty()) return false;
  std::optional<std::string> folder = canonical_text(ctx.work_dir);
  if (!folder) return false;
  for (const std::string& name : names) {
    std::optional<std::string> p = resolve_tool_text(base_of(ctx), name);
    if (!p || !text_is_inside(*folder, *p)) continue;  // the rules on paths outside see to it
    if (text_touches_protected(*folder, *p) || in_repository_files(*folder, *p)) return true;
  }
  return false;
}

// The look and edit lanes' rules for a shell command that is not the radio
// and does not hold the data folder's path as written.
Verdict judge_lane_shell(const LaneContext& ctx, std::string_view t,
                         std::optional<std::string_view> masked) {
  if (!ctx.shell_dir.empty() && ctx.shell_dir != ctx.work_dir) {
    // The shell stands outside the working folder: every relative word, and
    // a command without words, reaches out there.
    std::optional<std::string> shell = resolve_tool_text(ctx.shell_dir, ".");
    if (!shell || !path_is_inside(ctx.work_dir, *shell)) {
      return Verdict::ask("run `" + first_chars(t, kTitleChars) + "` in " +
                              (shell ? *shell : ctx.shell_dir.string()) + " (outside the mission folder)",
                          offer_command_grant(t));
    }
  }
  if (shell_touches_protected(t) || writes_steering_files(ctx, t)) {
    Grant grant = Grant::command("rigging:" + std::string(t));
    // The commander said "always" to exactly this command before.
    if (grants_contain(ctx.grants, grant)) return Verdict::allow();
    return Verdict::ask(
        "run `" + first_chars(t, kTitleChars) + "` (it touches agent settings or hooks)",
        std::move(grant));
  }
  if (masked && git_reads_outside(*masked, ctx.work_dir, base_of(ctx))) {
    // Asked each time: a prefix grant would cover every path of the repository.
    Grant grant = Grant::command("exact:" + std::string(t));
    if (grants_contain(ctx.grants, grant)) return Verdict::allow();
    return Verdict::ask("run `" + first_chars(t, kTitleChars) + "` (it reads outside the mission folder through git)",
                        std::move(grant));
  }
  // The branches and tags of a member's worktree are the commander's: a
  // prefix grant for the remote forms covers none of these. (A risky option
  // is asked about as such below, with the same exact grant in the end.)
  if (masked && !wrapped_dangerous_option(*masked) && git_writes_own_refs(*masked, base_of(ctx))) {
    Grant grant = Grant::command("exact:" + std::string(t));
    if (grants_contain(ctx.grants, grant)) return Verdict::allow();
    return Verdict::ask("run `" + first_chars(t, kTitleChars) + "` (it may write the repository's own branches or tags)",
                        std::move(grant));
  }
  // The costly check (it reads the file system), made once for both uses.
  const bool paths_ok = masked && command_paths_ok(ctx, *masked, t);
  if (paths_ok) {
    bool listed = ctx.lane == Lane::Edit ? command_allowed(t, EDIT_COMMANDS)
                                         : command_allowed(t, LOOK_COMMANDS);
    if (listed) return Verdict::allow();
  }
  if (command_grant_matches(ctx.grants, t, masked, paths_ok)) return Verdict::allow();
  return Verdict::ask("run `" + first_chars(t, kTitleChars) + "`", offer_command_grant(t));
}

Verdict judge_shell(const LaneContext& ctx, const Json& input) {
  std::optional<std::string> command = json_string(input, "command");
  if (!command) return Verdict::deny("No command given.");
  std::string_view t = trim(*command);
  std::string_view data = ctx.data_dir.native();
  while (data.size() > 1 && data.back() == '/') data.remove_suffix(1);
  if (!data.empty() && t.find(data) != std::string_view::npos) return Verdict::deny(kEngineData);
  std::optional<std::string> m = mask_shell_text(t);
  std::optional<std::string_view> masked;
  if (m) masked = *m;
  if (is_radio_command(masked)) return Verdict::allow();
  // The data folder spelled any other way is refused on every lane.
  auto reach = [&] { return command_reaches_data(t, base_of(ctx), ctx.data_dir, ctx.data_dir_canonical); };
  if (ctx.lane != Lane::Full) {
    Verdict v = judge_lane_shell(ctx, t, masked);
    // What the lists or a prefix grant let through had each of its words
    // judged, the data folder included, and holds no glob, substitution or
    // parent folder; every other verdict waits for the data folder rule.
    bool by_name = grants_contain(ctx.grants, Grant::command("exact:" + std::string(t))) ||
                   grants_contain(ctx.grants, Grant::command("rigging:" + std::string(t)));
    if ((v.kind != Verdict::Kind::Allow || by_name) && reach() == DataReach::Yes) {
      return Verdict::deny(kEngineData);
    }
    return v;
  }
  DataReach r = reach();
  if (r == DataReach::Yes) return Verdict::deny(kEngineData);
  // Where the command moves to cannot be known: asked. On the other lanes
  // the rules judge every word themselves and ask about a cd. This guards
  // against accidents: a member on the full lane can run any program and so
  // reach the folder anyway.
  Grant grant = Grant::command("exact:" + std::string(t));
  if (r == DataReach::Unknown && !grants_contain(ctx.grants, grant)) {
    return Verdict::ask("run `" + first_chars(t, kTitleChars) +
                            "` (it moves to a folder that can't be known before it runs)",
                        std::move(grant));
  }
  return Verdict::allow();
}

Verdict judge_web_fetch(const LaneContext& ctx, const Json& input) {
  if (ctx.lane == Lane::Full) return Verdict::allow();
  std::string url = json_string(input, "url").value_or("");
  std::optional<std::string> host = url_host(url);
  if (!host) return Verdict::deny("That URL has no host.");
  Grant grant = Grant::command("web:" + *host);
  if (grants_contain(ctx.grants, grant)) return Verdict::allow();
  return Verdict::ask(
      "fetch " + first_chars(url, kTitleChars) + " (Always covers " + *host + " only)",
      std::move(grant));
}

Verdict judge_other(const LaneContext& ctx, std::string_view tool) {
  Grant grant = Grant::command("tool:" + std::string(tool));
  // The commander said "always" to this very tool before.
  if (grants_contain(ctx.grants, grant)) return Verdict::allow();
  return Verdict::ask("use the tool " + std::string(tool), std::move(grant));
}

}  // namespace

std::string call_subject(std::string_view tool, const Json& input) {
  switch (group_of(tool)) {
    case Group::Shell:
      return std::string(trim(json_string(input, "command").value_or("")));
    case Group::WebFetch:
      return json_string(input, "url").value_or("");
    case Group::Read:
    case Group::Write: {
      std::vector<std::string> parts = tool_paths(input);
      if (tool == "Glob" || tool == "Grep") {
        if (std::optional<std::string> pattern = json_string(input, "pattern")) parts.push_back(std::move(*pattern));
      }
      std::string out;
      for (const std::string& p : parts) {
        if (!out.empty()) out += '\n';
        out += p;
      }
      return out;
    }
    default:
      return {};
  }
}

std::string shown_subject(std::string_view subject, bool* cut) {
  const size_t count = char_count(subject);
  if (cut) *cut = count > kWholeSubjectChars;
  if (count <= kWholeSubjectChars) return std::string(subject);
  constexpr size_t kHead = kWholeSubjectChars / 2, kTail = kWholeSubjectChars / 4;
  std::string head = first_chars(subject, kHead);
  // The end: the last kTail characters, found by skipping all the others.
  size_t i = 0;
  for (size_t skipped = 0; skipped < count - kTail; ++skipped) next_char(subject, i);
  return head + "\n[… " + std::to_string(count - kHead - kTail) + " characters left out …]\n" +
         std::string(subject.substr(i));
}

namespace {

Verdict judge_once(const LaneContext& context, std::string_view tool, const Json& input) {
  switch (group_of(tool)) {
    case Group::Allowed:
      return Verdict::allow();
    case Group::Read:
      return judge_read(context, tool, input);
    case Group::Write:
      return judge_write(context, input);
    case Group::Shell:
      return judge_shell(context, input);
    case Group::WebFetch:
      return judge_web_fetch(context, input);
    case Group::Other:
      break;
  }
  return judge_other(context, tool);
}

}  // namespace

Verdict judge_tool_call(const LaneContext& context, std::string_view tool, const Json& input) {
  try {
    Verdict v = judge_once(context, tool, input);
    if (v.kind != Verdict::Kind::Ask || !v.offer) return v;
    // "Always" is offered only for what the commander can read whole, and
    // only when the grant it stores lets this very call through next time.
    if (char_count(call_subject(tool, input)) > kWholeSubjectChars) {
      v.offer.reset();
      return v;
    }
    // A call with one path, a fetch and another tool are asked at their
    // last step, right where the offered grant is looked for.
    const Group group = group_of(tool);
    const bool one_path = tool != "Glob" && tool_paths(input).size() == 1;
    if (group == Group::WebFetch || group == Group::Other || ((group == Group::Read || group == Group::Write) && one_path)) {
      return v;
    }
    auto sticks = [&](const Grant& g) {
      LaneContext with = context;
      if (!grants_contain(with.grants, g)) with.grants.push_back(g);
      return judge_once(with, tool, input).kind == Verdict::Kind::Allow;
    };
    if (sticks(*v.offer)) return v;
    // A shell command a prefix grant can't cover may be granted as it stands.
    v.offer.reset();
    if (group == Group::Shell) {
      Grant exact = Grant::command("exact:" + call_subject(tool, input));
      if (sticks(exact)) v.offer = std::move(exact);
    }
    return v;
  } catch (...) {
    // Only an allocation failure can land here; refusing is the safe answer.
    return Verdict::deny("The engine could not judge this call.");
  }
}

}  // namespace pelk
