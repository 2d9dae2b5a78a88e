// "need.answer": the commander's answer to a bell or to the breaker.
#include "commands/args.h"
#include "commands/board_commands.h"
#include "hub/hub.h"
#include "hub/member_state.h"
#include "hub/needs.h"
#include "sessions/chat.h"
#include "sessions/turn_start.h"

namespace pelk {

namespace {

void post_answer(Hub& hub, const Need& need, const std::string& sentence) {
  post_message(hub, need.crew_id,
               Json{{"kind", "bell"}, {"text", need.title}, {"detail", need.detail}, {"answer", sentence}});
}

// Stores the offered grant for the member. False when nothing was stored.
Result<bool> store_grant(Hub& hub, const Need& need) {
  if (!need.grant) return false;
  auto raw = need.grant->serialize();
  if (!raw) return raw.error();
  auto db = hub.lock_db();
  auto st = db->exec("INSERT OR IGNORE INTO grants(crew_id,grant_json) VALUES(?1,?2)", {need.crew_id, *raw});
  return st.ok();
}

Result<Json> answer_bell(Hub& hub, const Need& need, const std::string& word) {
  std::string sentence;
  std::string sent = word;
  if (word == "always") {
    auto stored = store_grant(hub, need);
    if (!stored) {
      if (need.answer) need.answer->drop_sender();
      return stored.error();
    }
    // Permanence is promised only for a grant that is really on file.
    if (*stored) {
      sentence = "Granted for this squadmate from now on.";
    } else {
      sentence = "Granted once.";
      sent = "grant";
    }
  } else if (word == "grant") {
    sentence = "Granted once.";
  } else {
    sentence = "Denied.";
  }
  post_answer(hub, need, sentence);
  if (need.answer) need.answer->send(sent);
  return Json::object();
}

Result<Json> answer_breaker(Hub& hub, const Need& need, const std::string& word) {
  hub.sessions.with(need.crew_id, [](Session* s) {
    if (s) s->streak = FailureStreak{};
  });
  if (word == "stop") {
    // The member is stopped as "crew.stop" stops it, then told so.
    if (auto st = stop_crew_member(hub, need.crew_id); !st) return st.error();
    post_answer(hub, need, "Job stopped.");
    return Json::object();
  }
  set_member_idle(hub, need.crew_id);
  std::string text = "[Commander] You've been cut down. " + need.detail + " Fix that first, then carry on.";
  if (auto st = wake(hub.shared_from_this(), need.crew_id, text, "job"); !st) return st.error();
  return Json::object();
}

}  // namespace

Result<Json> cmd_need_answer(Hub& hub, const Json& args) {
  auto id = unsigned_id(args);
  if (!id) return id.error();
  auto word = required_text(args, "answer");
  if (!word) return word.error();
  auto need = hub.needs.take(*id);
  if (!need) return Error("That bell was already answered.");
  emit_needs(hub);
  bool fits = need->kind == "breaker" ? (*word == "stop" || *word == "release")
                                      : (*word == "always" || *word == "grant" || *word == "deny");
  if (!fits) {
    // Closed without a word: the waiting tool call is denied.
    if (need->answer) need->answer->drop_sender();
    return Error("That isn't an answer to this.");
  }
  if (need->kind == "breaker") return answer_breaker(hub, *need, *word);
  return answer_bell(hub, *need, *word);
}

}  // namespace pelk
