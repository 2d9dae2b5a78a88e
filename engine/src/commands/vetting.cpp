#include "commands/vetting.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "commands/settings_view.h"
#include "db/queries.h"
#include "hub/hub.h"
#include "hub/member_state.h"
#include "hub/needs.h"
#include "hub/session_table.h"
#include "lanes/answer.h"
#include "lanes/grant.h"
#include "lanes/judge.h"
#include "lanes/lane.h"
#include "sessions/tool_activity.h"
#include "workspaces/sandbox.h"
#include "workspaces/worktree.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace pelk {
namespace {

constexpr const char* kCommanderSaidNo = "The commander said no. Don't try another way round.";
constexpr const char* kNoAnswer = "No answer from the commander. Stop and say what you need.";

HookDecision deny(std::string reason) { return {false, std::move(reason)}; }

// What step 4 reads under one hold of the database lock, in one read
// transaction; with the setting "worktrees" that decides the checkout.
struct MemberFacts {
  CrewMember member;
  Island mission;
  std::vector<Grant> grants;
  bool stood_down = false;
  std::optional<std::string> worktrees;
  bool sandbox_off = false;  // the setting "sandbox" is "off"
};

std::variant<MemberFacts, HookDecision> read_facts(Hub& hub, const std::string& member_id) {
  auto db = hub.lock_db();
  ReadTransaction reading(*db);
  auto member = db->get_member(member_id);
  if (!member.ok() || !*member) return deny("You're not in the squad.");
  auto mission = db->get_island((*member)->island_id);
  if (!mission.ok() || !*mission) return deny("Your mission is gone.");
  MemberFacts f{**member, **mission, {}, false, std::nullopt};
  auto stored = grant_json_rows(*db, member_id);
  if (stored) f.grants = parse_grants(*stored);
  double budget = 18;
  if (auto text = db->get_setting("budget"))
    if (auto n = read_float_text(*text)) budget = *n;
  if (db->get_setting("hard_stop") == std::optional<std::string>("1")) {
    auto spent = db->spent_today();
    // A spend that cannot be read stands nobody down; a budget that is not a
    // number (NaN) never does either.
    if (spent.ok() && *spent >= budget) f.stood_down = true;
  }
  if (worktree_allowed(f.member, std::nullopt)) f.worktrees = db->get_setting("worktrees");
  f.sandbox_off = db->get_setting("sandbox") == std::optional<std::string>("off");
  return f;
}

// Remembers a refused call of the member's agent by its tool use id, so that
// its result shows as blocked and stays away from the breaker.
// REQUIRES: sessions lock NOT held.
void remember_refusal(Hub& hub, const std::string& member_id, const std::string& token,
                      const std::string& tool_use_id) {
  if (tool_use_id.empty() || token.empty()) return;
  hub.sessions.with(member_id, [&](Session* s) {
    if (!s || !constant_time_equal(s->token, token)) return;
    std::vector<std::string>& refused = s->refused;
    if (refused.size() >= Session::kMaxRefused) refused.erase(refused.begin());
    refused.push_back(tool_use_id);
  });
}

asio::awaitable<HookDecision> decide_tool_call(std::shared_ptr<Hub> hub, std::string member_id,
                                               std::string token, Json event);

// The member's process as its call came in. A bell answered after that
// process was stopped, ended or replaced, or after the member was fired,
// leaves the member's state to whoever did that.
struct ProcessMark {
  bool found = false;
  uint64_t generation = 0;
  bool running = false;
  uint64_t stops = 0;
  bool operator==(const ProcessMark&) const = default;
};

ProcessMark process_mark(Hub& hub, const std::string& member_id) {
  return hub.sessions.with(member_id, [](const Session* s) {
    return s ? ProcessMark{true, s->generation, s->lines.has_value(), s->stops} : ProcessMark{};
  });
}

void remove_need(Hub& hub, uint64_t id) {
  hub.needs.remove(id);
  emit_needs(hub);
}

}  // namespace

std::chrono::milliseconds bell_wait() {
  static const std::chrono::milliseconds wait = [] {
    const char* v = std::getenv("PELK_TEST_BELL_WAIT_MS");
    long ms = v ? std::atol(v) : 0;
    return std::chrono::milliseconds(ms > 0 ? ms : 600000);
  }();
  return wait;
}

asio::awaitable<HookDecision> vet_tool_call(std::shared_ptr<Hub> hub, std::string member_id, std::string token,
                                           Json event) {
  std::string tool_use_id = json_string(event, "tool_use_id").value_or("");
  HookDecision d = co_await decide_tool_call(hub, member_id, token, std::move(event));
  if (!d.allow) remember_refusal(*hub, member_id, token, tool_use_id);
  co_return d;
}

namespace {

asio::awaitable<HookDecision> decide_tool_call(std::shared_ptr<Hub> hub, std::string member_id, std::string token,
                                               Json event) {
  if (auto no = unknown_caller(*hub, member_id, token)) co_return deny(*no);
  if (!event.is_object() || json_string(event, "hook_event_name") != std::optional<std::string>("PreToolUse"))
    co_return HookDecision{true, ""};
  const ProcessMark before = process_mark(*hub, member_id);
  std::string tool = json_string(event, "tool_name").value_or("");
  Json input = event.contains("tool_input") ? event["tool_input"] : Json(nullptr);

  auto facts_or = read_facts(*hub, member_id);
  if (auto* d = std::get_if<HookDecision>(&facts_or)) co_return *d;
  MemberFacts facts = std::move(std::get<MemberFacts>(facts_or));
  if (facts.stood_down)
    co_return deny("Today's budget is spent. The whole squad is stood down until the commander raises it.");
  if (member_tripped(*hub, member_id)) co_return deny("The breaker is holding you. Stop and wait for the commander.");
  auto lane = parse_lane(facts.member.lane);
  if (!lane) co_return deny("Your lane is unreadable.");

  Checkout checkout = checkout_from(facts.member, facts.worktrees, facts.mission);
  // The hub made its data folder canonical when it opened.
  LaneContext ctx{checkout.path, hub->data_dir, facts.grants, *lane, true};
  ctx.shell_dir = json_string(event, "cwd").value_or("");
  // A look-lane member is started in a sandbox that mounts its folder
  // read-only whenever the setting and the machine allow one.
  ctx.folder_read_only = *lane == Lane::Look && !facts.sandbox_off && sandbox_ok();
  Verdict v = judge_tool_call(ctx, tool, input);
  if (v.kind == Verdict::Kind::Allow) {
    set_member_state(*hub, member_id, MemberStatus::working, tool_station(tool, input));
    co_return HookDecision{true, ""};
  }
  if (v.kind == Verdict::Kind::Deny) co_return deny(v.text);

  // Ask: a bell for the commander, answered through "need.answer".
  auto answer = std::make_shared<OneShot<std::string>>();
  uint64_t id = hub->next_need_id.fetch_add(1);
  {
    Need n;
    n.id = id;
    n.crew_id = member_id;
    n.kind = NeedKind::bell;
    n.title = facts.member.name + " wants to " + v.text;
    n.detail = facts.member.name + " is on the " + std::string(lane_word(facts.member.lane)) + " lane on " +
               checkout.name + ".";
    // The title is cut; the answer covers the whole call, which is shown here
    // (a call too long to read is shown in part, and offered no "always").
    std::string subject = call_subject(tool, input);
    if (!subject.empty()) n.detail += "\n" + shown_subject(subject);
    n.grant = v.offer;
    n.answer = answer;
    hub->needs.push(std::move(n));
  }
  set_member_state(*hub, member_id, MemberStatus::waiting, StationLabel{"cabin", "needs you"});
  emit_needs(*hub);
  hub->toast("Bell: " + facts.member.name + " wants to " + shorten(v.text, 60), "bell");

  // The answer (or the need dropped unanswered) wakes the wait through a
  // thread-safe channel, which also holds a wake-up that comes before the wait.
  // The need outlives this wait (a lane change keeps it for the commander)
  // and may outlive the run time: it holds the channel only weakly, so the
  // channel goes with this frame, before its I/O service.
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wake>(ex, 1);
  answer->on_ready([weak = std::weak_ptr<Wake>(wake)] {
    if (auto w = weak.lock()) w->try_send(boost::system::error_code{});
  });
  asio::steady_timer timer(ex, bell_wait());
  auto woke = co_await (wake->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  auto word = answer->try_take();
  answer->close();
  const bool same_process = before.found && process_mark(*hub, member_id) == before;
  auto back_to_work = [&](const StationLabel& at) {
    if (same_process) set_member_state(*hub, member_id, MemberStatus::working, at);
  };
  if (woke.index() == 1 && !word) {
    // The wait ran out.
    remove_need(*hub, id);
    back_to_work(StationLabel{"chart", "thinking"});
    co_return deny(kNoAnswer);
  }
  auto given = word ? parse_bell_answer(*word) : std::nullopt;
  if (given == BellAnswer::Always || given == BellAnswer::Grant) {
    back_to_work(tool_station(tool, input));
    co_return HookDecision{true, ""};
  }
  back_to_work(StationLabel{"chart", "thinking"});
  co_return deny(kCommanderSaidNo);
}

}  // namespace

}  // namespace pelk
