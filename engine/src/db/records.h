// Typed records of the store: squad members, missions and the rows that
// the named queries (db/queries.h) read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "db/column.h"

namespace pelk {

/// The column list of every query that reads whole squad members.
inline constexpr const char* CREW_COLS = "id,name,engine,role,island_id,lane,face,task,session_id,cost,ctx,temp";

/// The column list of every query that reads whole todos, in the order the
/// todo row readers take them.
#define PELK_TASK_COLS \
  "id,title,col,island_id,crew_id,proof,note,pri,after_id,ask,answer,started,finished,by_name,created,want"

/// One squad member (a row of crew).
struct CrewMember {
  std::string id;
  std::string name;
  std::string engine;     // a Spec id, optionally followed by arguments
  std::string role;       // "Captain" is the squad leader
  std::string island_id;  // the member's mission
  std::string lane;       // stored lane word: "READ", "WRITE" or "HOST"
  std::string face;
  std::string task;
  std::optional<std::string> session_id;
  double cost = 0;
  double ctx = 0;
  bool temp = false;
};

/// The squad leader: role exactly "Captain". Inline: dispatch asks it of
/// every member for every todo it weighs.
inline bool is_squad_leader(const CrewMember& member) { return member.role == "Captain"; }

/// One mission (a row of islands).
struct Island {
  std::string id;
  std::string name;
  std::string path;

  /// {"id", "name", "path"}.
  Json serialize() const;
};

/// A list of missions as a JSON array, in list order.
Json island_json(const std::vector<Island>& islands);

/// A todo in 'doing' with no member and nothing unfinished to wait behind.
struct FreeTodo {
  int64_t id = 0;
  std::string title;
  std::optional<std::string> island_id;
  std::optional<std::string> want;
};

/// One todo's column, member, title and proof, read for a move or an answer.
struct TodoRow {
  std::string title;
  std::optional<std::string> crew_id;
  std::optional<std::string> proof;
  Column col = Column::ideas;
};

/// A close of a todo that is still owed (its merge, then its report).
struct OwedClose {
  std::string title;
  std::optional<std::string> crew_id;  // the member whose work is merged
  std::string proof;
  std::optional<std::string> by_name;  // who closed it
  bool merge_owed = true;              // else only the report is owed
  std::optional<std::string> merge_note;
};

/// One row of the grants list query.
struct GrantRow {
  std::string crew_id;
  std::string grant_json;  // as stored
  std::string name;        // the member's name
  std::optional<std::string> mission;  // none when the member has no mission
};

}  // namespace pelk
