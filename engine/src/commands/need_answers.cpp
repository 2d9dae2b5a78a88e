// "need.answer": the commander's answer to a bell or to the breaker.
#include "commands/args.h"
#include "commands/board_commands.h"
#include "db/queries.h"
#include "hub/hub.h"
#include "hub/member_state.h"
#include "hub/needs.h"
#include "hub/session_table.h"
#include "lanes/answer.h"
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
  auto st = add_grant(*db, need.crew_id, *raw);
  return st.ok();
}

Result<Json> answer_bell(Hub& hub, const Need& need, BellAnswer answer) {
  std::string sentence;
  BellAnswer sent = answer;
  if (answer == BellAnswer::Always) {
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
      sent = BellAnswer::Grant;
    }
  } else if (answer == BellAnswer::Grant) {
    sentence = "Granted once.";
  } else {
    sentence = "Denied.";
  }
  post_answer(hub, need, sentence);
  if (need.answer) need.answer->send(std::string(bell_answer_word(sent)));
  return Json::object();
}

// The commander's answers to the breaker.
enum class BreakerAnswer { Stop, Release };

std::optional<BreakerAnswer> parse_breaker_answer(const std::string& word) {
  if (word == "stop") return BreakerAnswer::Stop;
  if (word == "release") return BreakerAnswer::Release;
  return std::nullopt;
}

Result<Json> answer_breaker(Hub& hub, const Need& need, BreakerAnswer answer) {
  hub.sessions.with(need.crew_id, [](Session* s) {
    if (s) s->streak = FailureStreak{};
  });
  if (answer == BreakerAnswer::Stop) {
    // The member is stopped as "crew.stop" stops it, then told so.
    if (auto st = stop_crew_member(hub, need.crew_id); !st) return st.error();
    post_answer(hub, need, "Job stopped.");
    return Json::object();
  }
  set_member_idle(hub, need.crew_id);
  std::string text = "[Commander] You've been cut down. " + need.detail + " Fix that first, then carry on.";
  if (auto st = wake(hub.shared_from_this(), need.crew_id, text, MessageKind::job); !st) return st.error();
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
  std::optional<BreakerAnswer> cut;
  std::optional<BellAnswer> bell;
  if (need->kind == NeedKind::breaker)
    cut = parse_breaker_answer(*word);
  else
    bell = parse_bell_answer(*word);
  if (!cut && !bell) {
    // Closed without a word: the waiting tool call is denied.
    if (need->answer) need->answer->drop_sender();
    return Error("That isn't an answer to this.");
  }
  if (cut) return answer_breaker(hub, *need, *cut);
  return answer_bell(hub, *need, *bell);
}

}  // namespace pelk
