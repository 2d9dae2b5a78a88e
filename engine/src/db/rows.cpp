// Row readers: one result row into a typed record or a JSON view.
#include "base/json.h"
#include "base/json_text.h"
#include "db/db.h"

namespace pelk {

namespace {

// Unwraps one field read, returning the row's error from the enclosing reader.
#define PELK_FIELD(var, expr)        \
  auto var##_r = (expr);             \
  if (!var##_r) return var##_r.error(); \
  auto var = std::move(*var##_r)

Json json_of(std::string_view v) { return Json(std::string(v)); }
Json json_of(int64_t v) { return Json(v); }
template <class T>
Json json_of(const std::optional<T>& v) {
  return v ? json_of(*v) : Json(nullptr);
}

void append_value(std::string& out, std::string_view v) { append_json_string(out, v); }
void append_value(std::string& out, int64_t v) { append_json_int(out, v); }
template <class T>
void append_value(std::string& out, const std::optional<T>& v) {
  if (v) append_value(out, *v);
  else out += "null";
}

}  // namespace

Result<CrewMember> crew_from_row(const Stmt& s) {
  CrewMember m;
  PELK_FIELD(id, s.text(0));
  PELK_FIELD(name, s.text(1));
  PELK_FIELD(engine, s.text(2));
  PELK_FIELD(role, s.text(3));
  PELK_FIELD(island_id, s.text(4));
  PELK_FIELD(lane, s.text(5));
  PELK_FIELD(face, s.text(6));
  PELK_FIELD(task, s.text(7));
  PELK_FIELD(session_id, s.opt_text(8));
  PELK_FIELD(cost, s.real(9));
  PELK_FIELD(ctx, s.real(10));
  PELK_FIELD(temp, s.integer(11));
  m.id = std::move(id);
  m.name = std::move(name);
  m.engine = std::move(engine);
  m.role = std::move(role);
  m.island_id = std::move(island_id);
  m.lane = std::move(lane);
  m.face = std::move(face);
  m.task = std::move(task);
  m.session_id = std::move(session_id);
  m.cost = cost;
  m.ctx = ctx;
  m.temp = temp != 0;
  return m;
}

Result<Island> island_from_row(const Stmt& s) {
  PELK_FIELD(id, s.text(0));
  PELK_FIELD(name, s.text(1));
  PELK_FIELD(path, s.text(2));
  return Island{std::move(id), std::move(name), std::move(path)};
}

namespace {

// Reads a todo row's TodoView fields and hands each to `put(key, value)` in
// the sorted key order the view is written in; a value is a string_view, an
// int64_t or an optional of either. The row's type error comes back unread.
template <class Put>
Status visit_task_row(const Stmt& s, Put&& put) {
  PELK_FIELD(id, s.integer(0));
  PELK_FIELD(title, s.text_view(1));
  PELK_FIELD(col, s.text_view(2));
  PELK_FIELD(island_id, s.opt_text_view(3));
  PELK_FIELD(crew_id, s.opt_text_view(4));
  PELK_FIELD(proof, s.opt_text_view(5));
  PELK_FIELD(note, s.text_view(6));
  PELK_FIELD(pri, s.integer(7));
  PELK_FIELD(after, s.opt_integer(8));
  PELK_FIELD(ask, s.opt_text_view(9));
  PELK_FIELD(answer, s.opt_text_view(10));
  PELK_FIELD(started, s.opt_integer(11));
  PELK_FIELD(finished, s.opt_integer(12));
  PELK_FIELD(by, s.opt_text_view(13));
  PELK_FIELD(created, s.integer(14));
  PELK_FIELD(want, s.opt_text_view(15));
  put("after", after);
  put("answer", answer);
  put("ask", ask);
  put("by", by);
  put("col", col);
  put("created", created);
  put("crew_id", crew_id);
  put("finished", finished);
  put("id", id);
  put("island_id", island_id);
  put("note", note);
  put("pri", pri);
  put("proof", proof);
  put("started", started);
  put("title", title);
  put("want", want);
  return {};
}

}  // namespace

Result<Json> task_json(const Stmt& s) {
  // Built in key order straight into the object: a braced list of pairs
  // costs several times as much.
  Json j = Json::object();
  auto& o = j.get_ref<Json::object_t&>();
  auto st = visit_task_row(s, [&o](const char* key, const auto& v) { o.emplace_hint(o.end(), key, json_of(v)); });
  if (!st) return st.error();
  return j;
}

Status append_task_json(const Stmt& s, std::string& out) {
  out += '{';
  bool first = true;
  auto st = visit_task_row(s, [&](const char* key, const auto& v) {
    if (!first) out += ',';
    first = false;
    append_json_key(out, key);
    append_value(out, v);
  });
  if (!st) return st;
  out += '}';
  return {};
}

Result<Json> log_json(const Stmt& s) {
  PELK_FIELD(id, s.integer(0));
  PELK_FIELD(kind, s.text(1));
  PELK_FIELD(title, s.text(2));
  PELK_FIELD(detail, s.text(3));
  PELK_FIELD(island_id, s.opt_text(4));
  PELK_FIELD(strikes, s.integer(5));
  return Json{{"id", id},     {"kind", kind},     {"title", title}, {"detail", detail},
              {"island_id", json_of(island_id)}, {"strikes", strikes}};
}

Result<Json> message_json(const Stmt& s) {
  PELK_FIELD(id, s.integer(0));
  PELK_FIELD(ts, s.integer(1));
  PELK_FIELD(body, s.text(2));
  // The engine stores only objects; anything else (unparsable text, null, an
  // array, a number, a string) cannot carry the keys and reads as {}.
  auto parsed = parse_json(body);
  Json view = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
  view["id"] = id;
  view["ts"] = ts;
  return view;
}

#undef PELK_FIELD

}  // namespace pelk
