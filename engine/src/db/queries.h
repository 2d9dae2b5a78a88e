// The engine's named statements, one function each, for the callers above
// db/. Each runs through the connection's statement cache; a prepare or step
// that fails gives the database's error unless the function says otherwise.
// REQUIRES: the hub's database lock held (for all of them).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "db/db.h"
#include "db/records.h"

namespace pelk {

// ---- Todos

/// At open: todos left in 'doing' with a member go back to 'wait', asking to
/// be sent out again.
Status recover_todos(Db& db);

/// Stores a new todo in 'ideas' with the current time; gives its id.
Result<int64_t> insert_todo(Db& db, const std::string& title, const std::optional<std::string>& island_id,
                            const std::optional<std::string>& crew_id);
Status delete_todo(Db& db, int64_t id);

/// Whether the todo exists; a failed read says it does not.
bool todo_exists(Db& db, int64_t id);
/// The todo's mission (none for a todo on no mission); a missing todo is
/// the error "No such todo.".
Result<std::optional<std::string>> todo_island(Db& db, int64_t id);
/// The todo's member (none when it has none); a missing todo is the error
/// "No such todo.".
Result<std::optional<std::string>> todo_crew_id(Db& db, int64_t id);
/// The todo's column; a missing todo is the error "No such todo.".
Result<std::string> todo_col(Db& db, int64_t todo_id);
/// The todo `id` waits behind; the outer none when there is no such todo.
Result<std::optional<std::optional<int64_t>>> todo_after(Db& db, int64_t id);
/// The todo's title, member, proof and column; none when it is missing.
Result<std::optional<TodoRow>> todo_row(Db& db, int64_t id);
/// The todo's note and the commander's answer; none when it is missing.
Result<std::optional<std::pair<std::string, std::optional<std::string>>>> todo_note_and_answer(Db& db, int64_t id);

/// The single-field edits of a todo.
Status set_todo_title(Db& db, int64_t id, const std::string& title);
Status set_todo_note(Db& db, int64_t id, const std::string& note);
Status set_todo_want(Db& db, int64_t id, const std::optional<std::string>& member_id);
Status set_todo_pri(Db& db, int64_t id, int pri);
Status set_todo_after(Db& db, int64_t id, int64_t after_id);
Status clear_todo_after(Db& db, int64_t id);

/// Moves the todo to `col` only while it is still in `from_col` with
/// `from_crew_id` (SQL IS); the question stays only for 'wait', the finishing
/// time (`now`) is set only for 'done'. Db::changes tells whether it moved.
/// An arrival in 'done' from another column marks the close as owed (merge
/// and report, in the same write); leaving 'done' drops the mark.
Status store_todo_move(Db& db, int64_t id, Column col, const std::optional<std::string>& proof,
                       const std::optional<std::string>& crew_id, int64_t now,
                       const std::optional<std::string>& by_name, Column from_col,
                       const std::optional<std::string>& from_crew_id);
/// The owed close's merge is done with `note` (none: nothing to say): only
/// its report is owed now. Only a close whose merge was owed changes.
Status note_close_merged(Db& db, int64_t id, const std::optional<std::string>& note);
/// Takes the owed report of the close off the todo. Db::changes tells whether
/// this caller took it (and so is the one to send it).
Status take_close_report(Db& db, int64_t id);
/// The owed close of a todo in 'done'; none when it owes nothing.
Result<std::optional<OwedClose>> owed_close(Db& db, int64_t id);
/// The todos in 'done' whose close is still owed, oldest close first.
std::vector<int64_t> owed_closes(Db& db);
/// The todo goes to 'wait' with the question, held by the asking member.
Status ask_about_todo(Db& db, int64_t id, const std::string& ask, const std::string& member_id);
/// Sets who closed the todo, its member and that member's name.
Status set_todo_closer(Db& db, int64_t id, const std::string& member_id, const std::string& name);
/// Only a todo still in 'wait' goes back to 'doing' with the answer and the
/// member that keeps it (none: free for dispatch). Db::changes tells whether.
Status answer_todo(Db& db, int64_t id, const std::string& answer, const std::optional<std::string>& keeper);
/// Only a todo still in 'doing' with the member goes to 'wait' with the
/// question. Db::changes tells whether it moved.
Status park_member_todo(Db& db, int64_t id, const std::string& ask, const std::string& member_id);

/// The todo no longer has a member.
Status clear_todo_member(Db& db, int64_t id);
/// The todo no longer has a member when it still has this one. Db::changes
/// tells whether it had.
Status release_todo(Db& db, int64_t todo_id, const std::string& member_id);
/// Every todo in 'doing' that the member holds loses its member.
Status release_doing_todos(Db& db, const std::string& member_id);

// ---- Dispatch

/// The free todos (in 'doing', no member, nothing unfinished to wait behind),
/// urgent first, then by id; the caller steps it and reads each row with
/// free_todo_row.
Result<Stmt> free_todos(Db& db);
/// One row of free_todos, or "unreadable todo".
Result<FreeTodo> free_todo_row(const Stmt& s);
/// The busy members: those that hold a todo in 'doing' or one in 'done'
/// whose close is still owed (its merge runs in their copy). Unreadable rows
/// left out, a query that cannot run gives none.
std::set<std::string> busy_members(Db& db);
/// Gives the todo to the member, with its start time, only while it is still
/// free in 'doing'. Db::changes tells whether it was.
Status claim_todo(Db& db, int64_t todo_id, const std::string& member_id, int64_t now);
/// The ids of the member's todos in 'doing', in the database's order;
/// unreadable rows left out, a query that cannot run gives none.
std::vector<int64_t> doing_todo_ids(Db& db, const std::string& member_id);
/// Whether the member is among busy_members.
bool member_busy(Db& db, const std::string& member_id);

// ---- Squad members

/// A member and its mission.
struct MemberAndMission {
  CrewMember member;
  Island mission;
};
/// Reads the member ("No such squad member." when missing), runs `check` on
/// it (its error is the answer), then reads its mission ("That squad
/// member's mission is gone." when missing).
Result<MemberAndMission> read_member_and_mission(Db& db, const std::string& member_id,
                                                 const std::function<Status(const CrewMember&)>& check = {});

Status insert_member(Db& db, const std::string& id, const std::string& name, const std::string& engine,
                     const std::string& role, const std::string& island_id, const std::string& lane,
                     const std::string& face, bool temp, int64_t created);
/// Deletes the member with its messages and grants, and takes it off every
/// todo it holds or is wanted for; the first failing statement ends it.
Status delete_member(Db& db, const std::string& id);
/// Stores the lane word.
Status set_member_lane(Db& db, const std::string& id, const std::string& lane);
/// The member's task line.
Status set_member_task(Db& db, const std::string& id, const std::string& task);
/// The member's context use, a fraction of its window.
Status set_member_ctx(Db& db, const std::string& id, double fraction);
/// The agent session the member resumes next.
Status set_session_id(Db& db, const std::string& id, const std::string& session_id);
/// Forgets the member's session only while it is still `session_id`.
Status forget_session_id(Db& db, const std::string& id, const std::string& session_id);

// ---- Missions

Status insert_island(Db& db, const std::string& id, const std::string& name, const std::string& path,
                     int64_t created);
Status delete_island(Db& db, const std::string& id);
/// Number of members of the mission.
Result<int64_t> island_member_count(Db& db, const std::string& island_id);

// ---- Grants

/// Stores one grant text for the member; one already stored is kept once.
Status add_grant(Db& db, const std::string& crew_id, const std::string& grant_json);
/// Deletes the member's grant of exactly that text. Db::changes tells
/// whether there was one.
Status revoke_grant(Db& db, const std::string& crew_id, const std::string& grant_json);
/// The member's stored grant texts, in the store's order; a row that cannot
/// be read fails the list.
Result<std::vector<std::string>> grant_json_rows(Db& db, const std::string& member_id);
/// One row of query_grants.
Result<GrantRow> grant_list_row(const Stmt& s);
/// Every grant with its member's name and mission name (null mission first),
/// by mission name, then member name.
Result<std::vector<GrantRow>> query_grants(Db& db);

// ---- Log

Status insert_log(Db& db, const std::string& kind, const std::string& title, const std::string& detail,
                  const std::optional<std::string>& island_id, int strikes, int64_t created);
Status delete_log(Db& db, int64_t id);
/// One more strike on the entry.
Status add_log_strike(Db& db, int64_t id);

}  // namespace pelk
