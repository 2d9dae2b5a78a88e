#include "commands/todo_board.h"

#include <limits>

#include "base/text.h"
#include "db/queries.h"
#include "hub/hub.h"

namespace pelk {

namespace {

constexpr size_t kTitleChars = 200;
constexpr size_t kNoteChars = 2000;
constexpr int64_t kLongestWait = 65;  // todos read when walking a waiting chain

const Json* field(const Json& fields, const char* key) {
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : &*it;
}

// A JSON integer inside the signed 64-bit range.
std::optional<int64_t> signed_integer(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

bool urgent(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  auto i = signed_integer(v);
  return i && *i >= 1;
}

// The todo's mission; none also when the todo cannot be read.
std::optional<std::string> island_or_none(Db& db, int64_t id) {
  auto r = todo_island(db, id);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The wanted member must exist, have a mission and share the todo's mission
// when the todo has one. REQUIRES: db lock held.
Status check_want(Db& db, const std::optional<std::string>& island, const std::string& member_id) {
  auto m = db.get_member(member_id);
  if (!m) return m.error();
  const auto& member = *m;
  if (!member || member->island_id.empty() || (island && *island != member->island_id))
    return Error("That squadmate isn't on this todo's mission.");
  return {};
}

// The todo `self` (none for a todo not stored yet) may wait behind `target`:
// it exists, is another todo, and the chain from it never comes back to self
// nor runs longer than 65 todos. REQUIRES: db lock held.
Status check_after(Db& db, std::optional<int64_t> self, int64_t target) {
  if ((self && target == *self) || !todo_exists(db, target))
    return Error("A todo can only wait behind another todo.");
  int64_t current = target;
  for (int64_t steps = 0;; ++steps) {
    if ((self && current == *self) || steps >= kLongestWait)
      return Error("That would make the todos wait on each other in a circle.");
    auto r = todo_after(db, current);
    if (!r || !r->has_value() || !**r) return {};
    current = ***r;
  }
}

// Checks every field that can be refused, without storing anything.
// REQUIRES: db lock held.
Status check_fields(Db& db, std::optional<int64_t> self, const std::optional<std::string>& island,
                    const Json& fields) {
  if (const Json* v = field(fields, "want"); v && v->is_string()) {
    if (auto st = check_want(db, island, v->get<std::string>()); !st) return st;
  }
  if (const Json* v = field(fields, "after")) {
    if (auto target = signed_integer(*v)) {
      if (auto st = check_after(db, self, *target); !st) return st;
    }
  }
  return {};
}

// Applies the fields in order; `stored` tells whether any UPDATE ran.
// REQUIRES: db lock held.
Status apply_fields(Db& db, int64_t id, const Json& fields, bool* stored) {
  auto run = [&](Status st) -> Status {
    if (st) *stored = true;
    return st;
  };
  if (const Json* v = field(fields, "title"); v && v->is_string()) {
    std::string_view t = trim(v->get_ref<const std::string&>());
    if (!t.empty()) {
      if (auto st = run(set_todo_title(db, id, shorten(t, kTitleChars))); !st) return st;
    }
  }
  if (const Json* v = field(fields, "note"); v && v->is_string()) {
    if (auto st = run(set_todo_note(db, id, shorten(v->get<std::string>(), kNoteChars))); !st) return st;
  }
  if (const Json* v = field(fields, "want")) {
    std::optional<std::string> want;
    if (v->is_string()) {
      if (auto st = check_want(db, island_or_none(db, id), v->get<std::string>()); !st) return st;
      want = v->get<std::string>();
    }
    if (auto st = run(set_todo_want(db, id, want)); !st) return st;
  }
  if (const Json* v = field(fields, "pri")) {
    if (auto st = run(set_todo_pri(db, id, urgent(*v) ? 1 : 0)); !st) return st;
  }
  if (const Json* v = field(fields, "after")) {
    auto target = signed_integer(*v);
    if (!target) {
      if (auto st = clear_todo_after(db, id); !st) return st;
      *stored = true;
    } else {
      if (auto st = check_after(db, id, *target); !st) return st;
      if (auto st = run(set_todo_after(db, id, *target)); !st) return st;
    }
  }
  return {};
}

// The trimmed title cut to its limit, or the refusal.
Result<std::string> stored_title(const std::string& title) {
  std::string_view t = trim(title);
  if (t.empty()) return Error("A todo needs a title.");
  return shorten(t, kTitleChars);
}

}  // namespace

Result<int64_t> todo_add(Hub& hub, const std::string& title, const std::optional<std::string>& island_id,
                         const std::optional<std::string>& crew_id, const Json& fields) {
  auto t = stored_title(title);
  if (!t) return t.error();
  int64_t id = 0;
  Status applied;
  {
    auto db = hub.lock_db();
    if (fields.is_object()) {
      if (auto st = check_fields(*db, std::nullopt, island_id, fields); !st) return st.error();
    }
    auto r = insert_todo(*db, *t, island_id, crew_id);
    if (!r) return r.error();
    id = *r;
    // Every refusal was checked above; only a store error can stop this.
    bool stored = false;
    if (fields.is_object()) applied = apply_fields(*db, id, fields, &stored);
  }
  hub.emit_tasks();
  if (!applied) return applied.error();
  return id;
}

Status todo_edit(Hub& hub, int64_t id, const Json& fields) {
  Status result;
  bool stored = false;
  {
    auto db = hub.lock_db();
    if (!todo_exists(*db, id)) return Error("No such todo.");
    if (fields.is_object() && !fields.empty()) result = apply_fields(*db, id, fields, &stored);
  }
  // A refusal part-way still announces what was stored before it.
  if (result || stored) hub.emit_tasks();
  return result;
}

}  // namespace pelk
