/*
 * Builds the text appended to a member's system prompt: who the member is, its access lane, a
 * checkout paragraph when it works in its own worktree, the radio commands, a leader paragraph for
 * squad leaders, and the current squad and mission log. system_prompt reads the crew, log and
 * roster in one hold of the db lock, formats them with squad_list, role_lines and log_lines, joins
 * everything in a fixed order and passes the whole through fit_argument to stay within
 * kMaxPromptBytes. Long log fields are cut separately so one entry cannot crowd out the rest.
 */
#include "sessions/system_prompt.h"

#include "base/json.h"
#include "base/text.h"
#include "db/db.h"
#include "hub/checkout.h"
#include "hub/guarded.h"
#include "hub/hub.h"
#include "lanes/lane.h"
#include "lanes/path_text.h"
#include "workspaces/worktree.h"

namespace pelk {

namespace {

// At most 40 log entries are listed; kind and title are cut to 200 characters and detail to 300.
constexpr size_t kLogEntries = 40;
constexpr size_t kLogTitleChars = 200;
constexpr size_t kLogDetailChars = 300;

// The separator goes only between parts; an empty list gives "".
std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Long texts are cut so the whole prompt stays one argument's size.
std::string cut(const std::string& s, size_t chars) { return char_count(s) > chars ? shorten(s, chars) : s; }

// Any lane word other than the stored words for Edit and Look, an unknown one included, gets the
// FULL sentence.
std::string access_sentence(const std::string& lane) {
  if (lane == lane_stored_word(Lane::Edit))
    return "EDIT: you may edit files in this mission's folder and run tests and read-only git. Other commands "
           "radio the commander for you.";
  if (lane == lane_stored_word(Lane::Look))
    return "LOOK: you may read this mission's folder. Edits and commands radio the commander for you.";
  return "FULL: you may edit files in this mission's folder and run commands.";
}

// The roster text is spliced into the hiring line so a leader sees which names `pelk squad add`
// can bring in.
std::string leader_paragraph(const std::string& roster) {
  return "You are the squad leader. The commander talks to you and you decide who does what.\n"
         "- Quick or small jobs: do them yourself.\n"
         "- Bigger jobs: split them into todos with `pelk todo add`, one clear outcome each, `--after <id>` where "
         "order matters. Your todos go straight out to free squadmates, and each one must be proven done. Add `--to "
         "<name>` to give a job to one squadmate, for example the tracker for reading and research.\n"
         "- Direct word with one squadmate: `pelk order <name> \"<message>\"`.\n"
         "- Never wait in a loop or poll the board. When a squadmate closes a job, the engine sends you their report "
         "with the proof. End your turn and pick up from the report.\n"
         "- Need more hands: `pelk squad add <name>` brings someone onto this mission. The roster: " +
         roster +
         ". Only add who the job needs.\n"
         "- Keep the commander posted in short, plain updates, and report back when the work is proven done.\n";
}

// Drops NUL characters (an argument cannot hold them) and keeps the text
// within kMaxPromptBytes, cut at a character boundary.
std::string fit_argument(std::string s) {
  // NUL bytes are removed before the length check, so the limit applies to the text that is
  // actually passed.
  std::erase(s, '\0');
  if (s.size() <= kMaxPromptBytes) return s;
  // Steps back while the byte at the cut is a UTF-8 continuation byte (10xxxxxx), so the cut falls
  // on a character's first byte: a three-byte character starting at byte 119,999 moves the cut to
  // 119,999 and drops it whole.
  size_t end = kMaxPromptBytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

}  // namespace

// Leaves out the member itself and anyone on another mission (a different island_id), and lists a
// leader as "squad leader" instead of its role, in the crew's given order.
std::vector<std::string> squad_list(const std::vector<CrewMember>& crew, const CrewMember& member) {
  std::vector<std::string> out;
  for (const auto& m : crew) {
    if (m.id == member.id || m.island_id != member.island_id) continue;
    out.push_back(m.name + " (" + (is_squad_leader(m) ? std::string("squad leader") : m.role) + ")");
  }
  return out;
}

std::vector<std::string> role_lines(const std::vector<Role>& roles) {
  std::vector<std::string> out;
  // Only the job is lower-cased; name and description keep their case.
  for (const auto& r : roles) out.push_back(r.name + " (" + unicode_lower(r.job) + ": " + r.does + ")");
  return out;
}

// The 40-entry cap counts only kept entries, taken in the order given; an entry with no string
// island_id belongs to no mission and is kept for every mission.
std::string log_lines(const std::vector<Json>& log, const std::string& mission_id) {
  std::string out;
  size_t taken = 0;
  for (const auto& e : log) {
    if (taken >= kLogEntries) break;
    auto island = e.find("island_id");
    bool ours = island == e.end() || !island->is_string() || island->get<std::string>() == mission_id;
    if (!ours) continue;
    ++taken;
    std::string kind = json_string(e, "kind").value_or("");
    std::string title = cut(json_string(e, "title").value_or(""), kLogTitleChars);
    std::string detail = json_string(e, "detail").value_or("");
    int64_t strikes = 0;
    // A strike count is shown only when it is an integer of 1 or more; anything else counts as 0.
    if (auto s = e.find("strikes"); s != e.end() && s->is_number_integer() && s->get<int64_t>() >= 0)
      strikes = s->get<int64_t>();
    out += "- " + cut(kind, kLogTitleChars) + ": " + title;
    if (!detail.empty()) out += " (" + cut(detail, kLogDetailChars) + ")";
    if (strikes >= 1) out += " [" + std::to_string(strikes) + " strike(s)]";
    out += "\n";
  }
  // With no kept entries the log still gets one placeholder line.
  return taken ? out : "- (nothing yet)\n";
}

std::string system_prompt(Hub& hub, const CrewMember& member, const Island& mission) {
  std::string checkout;
  // The branch name comes from branch_slug of the member's name, so the prompt names the same
  // branch the checkout uses.
  if (wants_worktree(hub, member, mission.path))
    checkout = "You work in your own checkout of the code, on branch pelk/" + branch_slug(member.name) +
               ", so nobody else's edits get in your way. When you close a job with proof, the engine commits your "
               "work and merges it into the main checkout, and your copy takes the latest before each new job. "
               "Don't commit, merge or switch branches yourself.\n";

  std::string squad;
  std::string log;
  std::string roster;
  {
    auto db = hub.lock_db();
    auto crew = db->list_crew();
    auto list = crew ? squad_list(*crew, member) : std::vector<std::string>{};
    squad = list.empty() ? "none yet" : join(list, ", ");
    auto entries = db->list_log();
    log = log_lines(entries ? *entries : std::vector<Json>{}, mission.id);
    roster = join(role_lines(hub.roster.get()), ", ");
  }
  bool leader = is_squad_leader(member);
  std::string leader_text = leader ? leader_paragraph(roster) : "";

  std::string p;
  // A leader's role is replaced by "the squad leader", matching how squad_list names leaders to
  // others.
  p += "You are " + member.name + ", " + (leader ? std::string("the squad leader") : member.role) +
       " in the PELK squad. Your mission is \"" + mission.name + "\", which is this folder.\n";
  p += "Your access is " + access_sentence(member.lane) + "\n";
  p += checkout +
       "Every tool call goes through the PELK engine. When a job needs something outside your access, just make the "
       "tool call: the engine radios the commander and holds your call until they answer. Never ask for permission "
       "in chat first.\n";
  p += "If the engine says no, don't try another way round: say what you need in one line and stop.\n";
  p += "If the mission has a CLAUDE.md or AGENTS.md, read it before you start: it holds the project's own "
       "conventions.\n";
  p += "The `pelk` command is your radio:\n";
  p += "- `pelk todo add \"<title>\"` adds a todo to the mission board.\n";
  p += "- `pelk todo add \"<title>\" --after <id>` waits until todo <id> is done. `--urgent` puts it at the front. "
       "`--note \"<detail>\"` adds what the next person needs to know.\n";
  p += "- `pelk todo done <id> --proof \"<evidence>\"` closes a finished job. Evidence is required: the test run, "
       "check or output that proves it. Never claim done without it.\n";
  p += "- `pelk todo ask <id> \"<question>\"` when you can't finish without the commander. Ask one clear question, "
       "then stop: the answer comes back to you.\n";
  p += "- `pelk todo list` shows this mission's board. `pelk todo show <id>` shows one todo in full.\n";
  p += "- `pelk order <name> '<message>'` sends word to a squadmate on this mission. Only when you need something "
       "from them.\n";
  // Warns against double quotes because the shell expands backticks and $ inside them, which the
  // engine then stops to ask about.
  p += "Quote `pelk` messages and notes with single quotes and leave out backticks and $: inside double quotes the "
       "shell runs them, so the engine stops and asks.\n";
  p += leader_text + "Squad on this mission when you started: " + squad +
       ". People join and leave; run `pelk squad` for who is here now.\n";
  p += "Mission log (rules, decisions and past mistakes). Follow it:\n";
  p += log +
       "Be brief and plain. Say what you did and what you found. Never say a job is done unless a test run or check "
       "proves it.";
  // The fit is applied to the finished text, so a cut falls on whatever comes last, the log and
  // closing lines.
  return fit_argument(std::move(p));
}

}  // namespace pelk
