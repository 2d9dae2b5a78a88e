#include "commands/dispatch.h"

#include "base/clock.h"
#include "base/mutex.h"
#include "base/text.h"
#include "db/queries.h"
#include "hub/blocking_pool.h"
#include "hub/blocking_work.h"
#include "hub/checkout.h"
#include "hub/hub.h"
#include "hub/member_stopped.h"
#include "hub/session_table.h"
#include "lanes/lane.h"
#include "sessions/turn_start.h"
#include "workspaces/merge.h"

namespace pelk {

namespace {

// Steps through the free todos in board order and stops at the first with a
// candidate, so a long board is not read whole for each hand-out. Rows that
// cannot be read are skipped. REQUIRES: db and sessions locks held.
std::optional<std::pair<FreeTodo, CrewMember>> pick_from_board(Db& db, const std::vector<CrewMember>& squad,
                                                               const std::set<std::string>& busy,
                                                               const std::map<std::string, Session>& sessions) {
  // With no member free for any todo, the board need not be read at all.
  FreeTodo any;
  bool someone_free = false;
  for (const auto& m : squad) someone_free = someone_free || is_candidate(any, m, busy, sessions);
  if (!someone_free) return std::nullopt;
  auto st = free_todos(db);
  if (!st) return std::nullopt;
  for (;;) {
    auto more = st->step();
    if (!more || !*more) return std::nullopt;
    auto row = free_todo_row(*st);
    if (!row) continue;
    if (const CrewMember* m = best_candidate(*row, squad, busy, sessions)) return std::make_pair(std::move(*row), *m);
  }
}

}  // namespace

int candidate_rank(const CrewMember& member) {
  return (member.engine == "claude" ? 0 : 2) + (member.lane == lane_stored_word(Lane::Look) ? 1 : 0);
}

bool is_candidate(const FreeTodo& todo, const CrewMember& member, const std::set<std::string>& busy,
                  const std::map<std::string, Session>& sessions) {
  if (is_squad_leader(member)) return false;
  if (busy.count(member.id)) return false;
  if (auto it = sessions.find(member.id); it != sessions.end()) {
    const Session& s = it->second;
    if (s.status != MemberStatus::idle || s.streak.tripped || s.start_failed) return false;
  }
  if (todo.island_id && member.island_id != *todo.island_id) return false;
  if (todo.want && member.id != *todo.want) return false;
  return true;
}

const CrewMember* best_candidate(const FreeTodo& todo, const std::vector<CrewMember>& squad,
                                 const std::set<std::string>& busy, const std::map<std::string, Session>& sessions) {
  const CrewMember* best = nullptr;
  for (const auto& m : squad) {
    if (!is_candidate(todo, m, busy, sessions)) continue;
    // Strictly lower rank only, so equal ranks keep their order of hiring.
    if (!best || candidate_rank(m) < candidate_rank(*best)) best = &m;
    if (candidate_rank(*best) == 0) break;
  }
  return best;
}

std::string job_text(int64_t id, const std::string& title, const std::string& note,
                     const std::optional<std::string>& answer, const std::optional<std::string>& checkout_note) {
  std::string n = std::to_string(id);
  std::string text = "[Job #" + n + " from the board] " + title + "\n";
  if (std::string_view t = trim(note); !t.empty()) text += "Notes from the commander: " + std::string(t) + "\n";
  if (answer && !trim(*answer).empty())
    text += "The commander already answered a question on this: " + *answer + "\n";
  if (checkout_note) text += *checkout_note + "\n";
  text += "If you can't finish it without the commander, run: pelk todo ask " + n +
          " \"<one clear question>\" and stop.\nWhen it's done, run: pelk todo done " + n +
          " --proof \"<the test run or check that proves it>\"";
  return text;
}

namespace {

// One todo claimed for one member.
struct Pick {
  FreeTodo todo;
  CrewMember member;
};

// What the hand-outs of one run share: the members whose job could not be
// delivered, left out of the rest of the run. Its lock is a leaf.
struct DispatchRun {
  Mutex mu;
  std::set<std::string> left_out GUARDED_BY(mu);

  std::set<std::string> left_out_now() EXCLUDES(mu) {
    MutexLock hold(mu);
    return left_out;
  }
  void leave_out(const std::string& member_id) EXCLUDES(mu) {
    MutexLock hold(mu);
    left_out.insert(member_id);
  }
};

// Picks the next todo and claims it for its member in one hold of the db
// lock, so a run that overlaps this one sees the member busy and the todo
// taken; none when nothing more can be handed out. REQUIRES: no hub lock held.
std::optional<Pick> claim_next(Hub& hub, DispatchRun& run) {
  std::set<std::string> left_out = run.left_out_now();
  std::optional<std::pair<FreeTodo, CrewMember>> pick;
  {
    auto db = hub.lock_db();
    auto busy = busy_members(*db);
    busy.insert(left_out.begin(), left_out.end());
    auto squad = db->list_crew();
    if (!squad) return std::nullopt;
    pick = hub.sessions.with_all(
        [&](const SessionTable::Map& sessions) { return pick_from_board(*db, *squad, busy, sessions); });
    if (!pick) return std::nullopt;
    // Only a todo still free in 'doing' can be claimed.
    auto st = claim_todo(*db, pick->first.id, pick->second.id, static_cast<int64_t>(unix_now()));
    if (!st || db->changes() == 0) return std::nullopt;
  }
  hub.emit_tasks();
  return Pick{std::move(pick->first), std::move(pick->second)};
}

// Writes the job of a claimed todo and starts the member's turn with it.
// False when it could not be delivered: the todo is back on the board and
// the member is left out of the rest of the run. REQUIRES: no hub lock held.
bool deliver(const std::shared_ptr<Hub>& hub, DispatchRun& run, const Pick& pick) {
  const FreeTodo& todo = pick.todo;
  const CrewMember& member = pick.member;
  std::string note;
  std::optional<std::string> answer;
  {
    auto db = hub->lock_db();
    auto r = todo_note_and_answer(*db, todo.id);
    if (r && r->has_value()) {
      note = (*r)->first;
      answer = (*r)->second;
    }
  }
  std::optional<std::string> checkout_note;
  if (auto checkout = member_checkout(*hub, member)) checkout_note = sync_from_main(checkout->path, member.name);

  auto st = wake(hub, member.id, job_text(todo.id, todo.title, note, answer, checkout_note), MessageKind::job);
  if (st) {
    hub->toast(member.name + " picked up #" + std::to_string(todo.id) + ": " + shorten(todo.title, 50), "compass");
    return true;
  }
  hand_back_job(*hub, todo.id, member.id, member.name, st.error().text);
  run.leave_out(member.id);
  return false;
}

bool waits_for(const DispatchWait& wait, const Pick& pick) {
  return (wait.todo && *wait.todo == pick.todo.id) || (wait.member && *wait.member == pick.member.id);
}

void run_dispatch(const std::shared_ptr<Hub>& hub, const std::shared_ptr<DispatchRun>& run, const DispatchWait& wait);

// Delivers `pick` on `pool`, where nobody waits for it; a failed delivery
// goes on with the run there. A job the pool drops unrun (it is stopping)
// goes back on the board rather than staying held by a member who never
// heard of it.
void post_delivery(BlockingPool& pool, const std::shared_ptr<Hub>& hub, const std::shared_ptr<DispatchRun>& run,
                   Pick pick) {
  auto job = std::make_shared<const Pick>(std::move(pick));
  pool.post(
      [hub, run, job] {
        if (!deliver(hub, *run, *job)) run_dispatch(hub, run, {});
      },
      [hub, run, job] {
        run->leave_out(job->member.id);
        hand_back_job(*hub, job->todo.id, job->member.id, job->member.name, "the engine is stopping");
      });
}

void run_dispatch(const std::shared_ptr<Hub>& hub, const std::shared_ptr<DispatchRun>& run, const DispatchWait& wait) {
  for (;;) {
    // Claims are quick; each job but the caller's own goes out on its own
    // thread as soon as it is claimed, and the caller's is delivered here
    // once nothing more can be claimed.
    std::optional<Pick> own;
    while (auto pick = claim_next(*hub, *run)) {
      if (!own && waits_for(wait, *pick)) {
        own = std::move(pick);
      } else if (std::shared_ptr<BlockingPool> pool = blocking_pool(*hub)) {
        post_delivery(*pool, hub, run, std::move(*pick));
      } else {
        // With no pool the hand-outs are made one after another, here.
        (void)deliver(hub, *run, *pick);
      }
    }
    if (!own) return;
    // A failed delivery frees its todo and leaves its member out: claim again.
    if (deliver(hub, *run, *own)) return;
  }
}

}  // namespace

void dispatch_todos(Hub& hub, const DispatchWait& wait) {
  run_dispatch(hub.shared_from_this(), std::make_shared<DispatchRun>(), wait);
}

void spawn_dispatch(Hub& hub) {
  post_blocking(hub, [self = hub.shared_from_this()] { dispatch_todos(*self); });
}

}  // namespace pelk
