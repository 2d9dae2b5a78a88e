#include "commands/todo_moves.h"

#include <array>

#include <unicode/uchar.h>

#include "base/clock.h"
#include "base/text.h"
#include "commands/dispatch.h"
#include "commands/quiet.h"
#include "commands/todo_row.h"
#include "db/queries.h"
#include "hub/hub.h"
#include "hub/member_state.h"
#include "hub/merge_done.h"
#include "hub/session_table.h"
#include "sessions/chat.h"
#include "sessions/turn_start.h"

namespace pelk {

namespace {

// Matched against the whole lowercased proof once trailing dots and bangs are cut: "It works!"
// becomes "it works" and is weak.
constexpr auto kEmptyWords = std::to_array<std::string_view>({
    "done",   "okay",     "none",     "todo",     "lgtm",      "works",     "fixed",     "proof",
    "tested", "it works", "finished", "complete", "trust me",  "completed", "looks good"});

// Attempts at the conditional UPDATE before the move gives up.
constexpr int kMoveAttempts = 16;

// No member and no session both count as not working.
bool member_working(Hub& hub, const std::optional<std::string>& member_id) {
  if (!member_id) return false;
  return hub.sessions.with(*member_id, [](const Session* s) { return s && s->status == MemberStatus::working; });
}

// Sends the close of todo `id` to the squad leader of its mission.
void report_to_leader(Hub& hub, int64_t id, const std::string& title, const std::string& proof,
                      const std::optional<std::string>& closer, const std::optional<std::string>& merged) {
  // The leader is found under the db lock, which is released before any wake or post.
  std::optional<CrewMember> leader;
  {
    auto db = hub.lock_db();
    auto island = todo_island(*db, id);
    if (!island || !*island) return;
    auto crew = db->list_crew();
    if (!crew) return;
    for (auto& m : *crew) {
      if (m.island_id == **island && is_squad_leader(m)) {
        leader = std::move(m);
        break;
      }
    }
  }
  if (!leader) return;
  std::string from = closer.value_or("the commander");
  if (from == leader->name) return;
  std::string report = "[Report from " + from + "] #" + std::to_string(id) + " " + shorten(title, 120) +
                       " is done. Their proof (check it before you rely on it): " + shorten(proof, 400);
  if (merged) report += " Their checkout: " + *merged;
  // A leader held by the breaker is not woken; the report is only posted to them.
  if (member_tripped(hub, leader->id)) {
    post_message(hub, leader->id, Json{{"kind", kind_word(MessageKind::bottle)}, {"text", report}});
    return;
  }
  // When the wake fails, an error message is posted to the leader instead.
  if (auto st = wake(hub.shared_from_this(), leader->id, report, MessageKind::bottle); !st) {
    post_message(hub, leader->id,
                 Json{{"kind", "error"}, {"text", "Couldn't pass a report to " + leader->name + ": " + st.error().text}});
  }
}

// The close's owed merge, then its owed report, each taken off the todo in
// the store once done: a close cut by a stop or a kill is taken up again at
// the next start from where it was, and its report goes out once.
void finish_close(Hub& hub, int64_t id) {
  std::optional<OwedClose> owed;
  {
    auto db = hub.lock_db();
    auto read = owed_close(*db, id);
    if (!read || !*read) return;
    owed = std::move(**read);
  }
  if (owed->merge_owed) {
    bool cut = false;
    owed->merge_note = merge_done_work(hub, owed->crew_id, id, owed->title, &cut);
    // A cut merge leaves the close owed in the store, so the next start runs it again.
    if (cut) return;
    auto db = hub.lock_db();
    if (!note_close_merged(*db, id, owed->merge_note) || db->changes() == 0) return;
  }
  {
    auto db = hub.lock_db();
    // Only a call whose take changes a row sends the report; any later call sees zero changes and
    // stops, so the report goes out once.
    if (!take_close_report(*db, id) || db->changes() == 0) return;
  }
  report_to_leader(hub, id, owed->title, owed->proof, owed->by_name, owed->merge_note);
}

}  // namespace

void finish_owed_closes(Hub& hub) {
  std::vector<int64_t> owed;
  {
    auto db = hub.lock_db();
    owed = owed_closes(*db);
  }
  for (int64_t id : owed) finish_close(hub, id);
  // No hand-out is run when nothing was owed.
  if (!owed.empty()) dispatch_todos(hub);
}

bool is_weak_proof(std::string_view text) {
  std::string_view t = trim(text);
  while (!t.empty() && (t.back() == '.' || t.back() == '!')) t.remove_suffix(1);
  std::string lower;
  size_t alnum = 0;
  for (size_t i = 0; i < t.size();) {
    char32_t c = next_char(t, i);
    char32_t l = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    if (is_unicode_alnum(l)) ++alnum;
    append_utf8(lower, l);
  }
  // Three or fewer letters and digits is weak: "ok!" has 2, while "passed" has 6.
  if (alnum <= 3) return true;
  for (auto w : kEmptyWords)
    if (lower == w) return true;
  return false;
}

Status move_todo(Hub& hub, int64_t id, Column col, const std::optional<std::string>& proof,
                 const std::optional<std::string>& who) {
  std::optional<std::string> given;
  if (proof) {
    std::string_view p = trim(*proof);
    if (!p.empty()) given = std::string(p);
  }
  const bool to_done = col == Column::done;
  if (given && to_done && is_weak_proof(*given))
    return Error("That isn't proof. Give the test run, check or output that shows it works.");

  // The UPDATE below names the column and member it read, so a todo that
  // changed in between (two closes at once, a claim) is read and decided
  // again instead of being overwritten.
  for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
    auto row = read_todo_row(hub, id);
    if (!row) return Error("No such todo.");

    std::optional<std::string> keep_proof = given;
    if (!keep_proof && !(row->col == Column::done && !to_done)) keep_proof = row->proof;
    if (to_done && !keep_proof)
      return Error("No proof, no trophy. Add the test run, check or screenshot that proves it.");
    // A stored proof is held to the same rule as a new one.
    if (to_done && is_weak_proof(*keep_proof))
      return Error("That isn't proof. Give the test run, check or output that shows it works.");

    if (row->col == Column::wait && row->crew_id) clear_quiet(hub, *row->crew_id);
    bool working = member_working(hub, row->crew_id);

    std::optional<std::string> member;
    if (col == Column::doing) {
      if (row->col == Column::doing || working) member = row->crew_id;
    } else if (col == Column::wait) {
      member = row->crew_id;
    } else if (to_done) {
      member = who ? who : row->crew_id;
    }

    std::optional<std::string> by_name;
    int64_t changed = 0;
    {
      auto db = hub.lock_db();
      if (to_done) {
        if (!member) {
          // A close with no member is recorded as made by the commander.
          by_name = "the commander";
        } else if (auto m = db->get_member(*member); m && m->has_value()) {
          by_name = (*m)->name;
        }
      }
      auto st = store_todo_move(*db, id, col, keep_proof, member, static_cast<int64_t>(unix_now()), by_name, row->col,
                                row->crew_id);
      if (!st) return st.error();
      changed = db->changes();
    }
    if (changed == 0) continue;
    hub.emit_tasks();

    if (to_done && row->col != Column::done) {
      hub.toast("Job done: " + shorten(row->title, 60), "chest");
      finish_close(hub, id);
    }
    // A move to doing waits for its own todo's hand-out; a close waits for none.
    if (col == Column::doing) dispatch_todos(hub, DispatchWait{id, std::nullopt});
    if (to_done) dispatch_todos(hub);
    return {};
  }
  // Reached only after every attempt lost to another change.
  return Error("That todo keeps changing. Try the move again.");
}

}  // namespace pelk
