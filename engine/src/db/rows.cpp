// Row readers: one result row into a typed record or a JSON view.
#include "base/json_text.h"
#include "db/db.h"

namespace pelk {

namespace {

// Unwraps one field read, returning the row's error from the enclosing reader.
#define PELK_FIELD(var, expr)        \
  auto var##_r = (expr);             \
  if (!var##_r) return var##_r.error(); \
  auto var = std::move(*var##_r)

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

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

Result<Json> task_json(const Stmt& s) {
  PELK_FIELD(id, s.integer(0));
  PELK_FIELD(title, s.text(1));
  PELK_FIELD(col, s.text(2));
  PELK_FIELD(island_id, s.opt_text(3));
  PELK_FIELD(crew_id, s.opt_text(4));
  PELK_FIELD(proof, s.opt_text(5));
  PELK_FIELD(note, s.text(6));
  PELK_FIELD(pri, s.integer(7));
  PELK_FIELD(after, s.opt_integer(8));
  PELK_FIELD(ask, s.opt_text(9));
  PELK_FIELD(answer, s.opt_text(10));
  PELK_FIELD(started, s.opt_integer(11));
  PELK_FIELD(finished, s.opt_integer(12));
  PELK_FIELD(by, s.opt_text(13));
  PELK_FIELD(created, s.integer(14));
  PELK_FIELD(want, s.opt_text(15));
  // Built in key order straight into the object: a braced list of pairs
  // costs several times as much, and the board's list is read whole on every
  // change.
  Json j = Json::object();
  auto& o = j.get_ref<Json::object_t&>();
  auto put = [&o](const char* key, Json v) { o.emplace_hint(o.end(), key, std::move(v)); };
  put("after", opt_json(after));
  put("answer", opt_json(answer));
  put("ask", opt_json(ask));
  put("by", opt_json(by));
  put("col", std::move(col));
  put("created", created);
  put("crew_id", opt_json(crew_id));
  put("finished", opt_json(finished));
  put("id", id);
  put("island_id", opt_json(island_id));
  put("note", std::move(note));
  put("pri", pri);
  put("proof", opt_json(proof));
  put("started", opt_json(started));
  put("title", std::move(title));
  put("want", opt_json(want));
  return j;
}

Status append_task_json(const Stmt& s, std::string& out) {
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
  // The keys in the sorted order task_json's object keeps, with its comma.
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    append_json_key(out, k);
  };
  auto text = [&](std::string_view k, std::string_view v) {
    key(k);
    append_json_string(out, v);
  };
  auto opt_text = [&](std::string_view k, const std::optional<std::string_view>& v) {
    key(k);
    if (v) append_json_string(out, *v);
    else out += "null";
  };
  auto integer = [&](std::string_view k, int64_t v) {
    key(k);
    append_json_int(out, v);
  };
  auto opt_integer = [&](std::string_view k, const std::optional<int64_t>& v) {
    key(k);
    if (v) append_json_int(out, *v);
    else out += "null";
  };
  out += '{';
  opt_integer("after", after);
  opt_text("answer", answer);
  opt_text("ask", ask);
  opt_text("by", by);
  text("col", col);
  integer("created", created);
  opt_text("crew_id", crew_id);
  opt_integer("finished", finished);
  integer("id", id);
  opt_text("island_id", island_id);
  text("note", note);
  integer("pri", pri);
  opt_text("proof", proof);
  opt_integer("started", started);
  text("title", title);
  opt_text("want", want);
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
              {"island_id", opt_json(island_id)}, {"strikes", strikes}};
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
