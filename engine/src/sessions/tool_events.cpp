/*
 * Turns the tool_use and tool_result blocks of a member's output into chat lines and session
 * state. handle_tool_use posts the call's message, then records a PendingTool under the block's id
 * in the Session, counts the call, and moves a working member to the tool's station.
 * handle_tool_result later takes that pending entry by tool_use_id, writes the outcome into the
 * stored message, emits "msg_update", and feeds unblocked outcomes to the failure streak. A result
 * with no pending entry is dropped, so uses must be handled before their results. Session state is
 * changed inside sessions.with and the database inside lock_db, in separate holds.
 */
#include "sessions/tool_events.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "hub/hub.h"
#include "hub/member_state.h"
#include "hub/session_table.h"
#include "sessions/breaker.h"
#include "sessions/chat.h"
#include "sessions/tool_activity.h"

namespace pelk {

namespace {

constexpr size_t kTodoItems = 40;
constexpr size_t kDiffLines = 8;
constexpr size_t kDiffLineChars = 140;
// The message to update is looked for only among the member's 60 latest; one not among them gets
// no outcome and no update event.
constexpr int64_t kRecentMessages = 60;

// The first 8 lines of a text, each cut to 140 characters.
Json diff_side(const Json& input, const char* key) {
  std::string text = json_string(input, key).value_or("");
  Json out = Json::array();
  std::string_view rest = text;
  while (!rest.empty() && out.size() < kDiffLines) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(shorten(line, kDiffLineChars));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// String content is taken as is, an array's texts are joined with "\n", and anything else or no
// content gives "".
std::string content_text(const Json& block) {
  auto it = block.find("content");
  if (it == block.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_array()) {
    std::string out;
    auto texts = block_texts(*it);
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i) out += "\n";
      out += texts[i];
    }
    return out;
  }
  return "";
}

// A tool call's input, without a copy (a Write carries a whole file).
const Json& tool_input(const Json& block) {
  // Static, so the reference returned for a block without "input" stays valid after the call.
  static const Json kNone;
  auto it = block.find("input");
  return it == block.end() ? kNone : *it;
}

}  // namespace

Json tool_message(const Json& block, const std::string& work_dir) {
  std::string name = json_string(block, "name").value_or("?");
  const Json& input = tool_input(block);
  Json msg = {{"kind", "tool"}, {"verb", tool_verb(name)}, {"name", name}, {"arg", tool_arg(name, input, work_dir)}};
  if (name == "TodoWrite") {
    Json todos = Json::array();
    if (input.is_object() && input.contains("todos") && input["todos"].is_array()) {
      const Json& items = input["todos"];
      for (size_t i = 0; i < items.size() && i < kTodoItems; ++i)
        if (auto item = todo_item_json(items[i])) todos.push_back(std::move(*item));
    }
    msg["todos"] = std::move(todos);
  } else if (name == "Edit") {
    msg["diff"] = {{"del", diff_side(input, "old_string")}, {"add", diff_side(input, "new_string")}};
  }
  return msg;
}

void handle_tool_use(Hub& hub, const std::string& member_id, const std::string& work_dir, const Json& block) {
  std::string name = json_string(block, "name").value_or("?");
  const Json& input = tool_input(block);
  // Posted first, so its id can be kept in the pending entry that the result will use to find it.
  int64_t msg_id = post_message(hub, member_id, tool_message(block, work_dir));
  auto [station, label] = tool_station(name, input);
  std::string use_id = json_string(block, "id").value_or("");
  hub.sessions.with(member_id, [&](Session* s) {
    if (!s) return;
    // A block without an id is kept under "", where a later such call replaces it.
    s->pending[use_id] = PendingTool{msg_id, name};
    ++s->turn_tools;
    // The station changes only while working, so a waiting or idle member keeps what it shows.
    if (s->status == MemberStatus::working) {
      s->station = station;
      s->label = label;
    }
  });
  emit_crew(hub, member_id);
}

void handle_tool_result(Hub& hub, const std::string& member_id, const Json& block) {
  bool is_error = false;
  // A non-boolean "is_error" counts as no error.
  if (auto e = block.find("is_error"); e != block.end() && e->is_boolean()) is_error = e->get<bool>();
  std::string content = content_text(block);
  // Blocked: the engine's vetting refused the call, however the agent's tool
  // words the refusal. A result that begins with "PreToolUse:" is the hook
  // client's own refusal when it could not reach the engine.
  bool blocked = content.rfind("PreToolUse:", 0) == 0;
  std::string use_id = json_string(block, "tool_use_id").value_or("");

  std::optional<PendingTool> found = hub.sessions.with(member_id, [&](Session* s) -> std::optional<PendingTool> {
    if (!s) return std::nullopt;
    std::vector<std::string>& refused = s->refused;
    // A use id listed as refused is blocked whatever its text says, and is taken off the list so
    // it counts once; an empty id never matches.
    if (auto r = std::find(refused.begin(), refused.end(), use_id); r != refused.end() && !use_id.empty()) {
      blocked = true;
      refused.erase(r);
    }
    auto p = s->pending.find(use_id);
    if (p == s->pending.end()) return std::nullopt;
    PendingTool entry = std::move(p->second);
    s->pending.erase(p);
    // Blocked calls count as failures of the turn even without is_error.
    if (is_error || blocked) ++s->turn_failures;
    return entry;
  });
  // Without a pending entry nothing is written and the streak is left alone.
  if (!found) return;
  PendingTool entry = std::move(*found);

  // Summarised under the name recorded at the call, since the result block carries no tool name.
  std::string res = result_summary(entry.name, content, is_error, blocked);
  std::optional<Json> updated;
  {
    auto db = hub.lock_db();
    auto recent = db->recent_messages(member_id, kRecentMessages);
    if (recent) {
      for (auto& m : *recent) {
        auto id = m.find("id");
        // Message ids are compared as doubles, so an id stored as integer or float matches the
        // same way.
        if (id == m.end() || !id->is_number() || id->get<double>() != static_cast<double>(entry.msg_id)) continue;
        m["ok"] = !is_error;
        m["res"] = res;
        m["blocked"] = blocked;
        updated = m;
        break;
      }
    }
    if (updated) (void)db->edit_message(entry.msg_id, *updated);
  }
  // Emitted after the database lock is released.
  if (updated) hub.emit(Event::msg_update, Json{{"crew_id", member_id}, {"msg", *updated}});

  // A refused call neither clears nor extends the failure streak.
  if (blocked) return;
  bool breaker_on;
  {
    auto db = hub.lock_db();
    breaker_on = db->get_setting("breaker") == "1";
  }
  // The signature folds the error's text, so it is made before the lock.
  std::string signature = is_error && breaker_on ? failure_signature(entry.name, content) : std::string();
  // Any success clears the streak even with the breaker off; errors are recorded only while it is
  // on, and a trip is handled after the session lock is let go.
  bool tripped = hub.sessions.with(member_id, [&](Session* s) {
    if (!s) return false;
    if (!is_error) {
      s->streak.clear();
      return false;
    }
    return breaker_on && s->streak.record(std::move(signature));
  });
  if (tripped) breaker_hit(hub, member_id, entry.name, content);
}

}  // namespace pelk
