// The radio's todo subcommands: add, list, show, ask and done.
#include <map>
#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "commands/dispatch.h"
#include "commands/radio.h"
#include "commands/todo_board.h"
#include "commands/todo_moves.h"
#include "db/queries.h"
#include "hub/hub.h"
#include "hub/member_state.h"

namespace pelk {

namespace {

// The question is shortened to this many characters before it is stored.
constexpr size_t kQuestionChars = 600;

Error no_such_todo() { return Error("No such todo."); }

// The todo's mission (none for a todo on no mission). REQUIRES: db lock NOT held.
Result<std::optional<std::string>> todo_island(Hub& hub, int64_t id) {
  auto db = hub.lock_db();
  auto r = todo_island(*db, id);
  if (!r) return no_such_todo();
  return *r;
}

// The number word, and the todo must be on no mission or on the caller's.
Result<int64_t> todo_of_mission(Hub& hub, const CrewMember& caller, const std::string& word) {
  // The word is parsed before any store read, so a bad number never takes the lock.
  auto n = parse_todo_number(&word);
  if (!n) return Error("Give the todo number.");
  auto island = todo_island(hub, *n);
  if (!island) return island.error();
  if (*island && **island != caller.island_id) return Error("That todo belongs to another mission.");
  return *n;
}

// The todo's column. REQUIRES: db lock NOT held.
Result<std::string> column_of(Hub& hub, int64_t id) {
  auto db = hub.lock_db();
  auto c = todo_col(*db, id);
  if (!c) return no_such_todo();
  return *c;
}

struct Owner {
  std::optional<CrewMember> holder;  // a squadmate whose todo the squad leader handles
};

// Whether the caller may close or ask about todo `id`.
Result<Owner> check_todo_owner(Hub& hub, const CrewMember& caller, int64_t id) {
  std::optional<std::string> crew_id;
  {
    auto db = hub.lock_db();
    auto r = todo_crew_id(*db, id);
    if (!r) return no_such_todo();
    crew_id = *r;
  }
  if (!crew_id || *crew_id == caller.id) return Owner{};
  if (!is_squad_leader(caller))
    return Error("#" + std::to_string(id) +
                 " is a squadmate's job. Only whoever is on it, or the squad leader, can close it or ask about it.");
  auto db = hub.lock_db();
  auto m = db->get_member(*crew_id);
  if (!m) return m.error();
  return Owner{*m};
}

// A missing key and a non-text value both give "", so callers need not test the type.
std::string text_or_empty(const Json& todo, const char* key) {
  auto it = todo.find(key);
  return it != todo.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One line of `todo list`; none when the todo is on another mission.
std::optional<std::string> todo_list_line(const Json& todo, const std::string& island_id,
                                          const std::map<std::string, std::string>& names) {
  auto island = todo.find("island_id");
  if (island != todo.end() && island->is_string() && island->get<std::string>() != island_id) return std::nullopt;
  // Example: id 12, col "doing", pri 1, after 7, title "Fix" and a crew member named Ana give "#12
  // [doing] urgent after #7 Fix (Ana)".
  std::string line = "#" + dump_json(todo.value("id", Json())) + " [" + text_or_empty(todo, "col") + "]";
  auto pri = todo.find("pri");
  if (pri != todo.end() && pri->is_number_integer() && pri->get<int64_t>() > 0) line += " urgent";
  auto after = todo.find("after");
  if (after != todo.end() && after->is_number_integer()) line += " after #" + dump_json(*after);
  line += " " + text_or_empty(todo, "title");
  auto crew = todo.find("crew_id");
  if (crew != todo.end() && crew->is_string()) {
    // A crew_id with no member in names adds nothing to the line.
    if (auto m = names.find(crew->get<std::string>()); m != names.end()) line += " (" + m->second + ")";
  }
  return line;
}

// "\n{label}: {value}" when the field is a non-empty text.
std::string todo_show_line(const Json& todo, const char* key, const char* label) {
  std::string v = text_or_empty(todo, key);
  return v.empty() ? std::string() : "\n" + std::string(label) + ": " + v;
}

}  // namespace

Result<std::string> radio_todo_add(Hub& hub, const CrewMember& caller, const std::vector<std::string>& words) {
  Json fields = Json::object();
  std::vector<std::string> title;
  auto is_option = [](const std::string& w) {
    return w == "--to" || w == "--note" || w == "--after" || w == "--urgent";
  };
  for (size_t i = 2; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--to") {
      if (i + 1 >= words.size()) return Error("--to needs a squadmate's name.");
      const std::string& name = words[++i];
      Result<std::optional<CrewMember>> found = Error("");
      {
        auto db = hub.lock_db();
        found = db->member_by_name(caller.island_id, name);
      }
      if (!found) return found.error();
      if (!found->has_value())
        return Error("Nobody called " + name + " on this mission. Bring them in first with `pelk squad add " + name +
                     "`.");
      const CrewMember& m = **found;
      // The named member goes in as "want", a request rather than a holder. The squad leader and
      // the caller themselves are refused.
      if (is_squad_leader(m) || m.id == caller.id)
        return Error("--to gives a job to a squadmate, not to the squad leader or yourself.");
      fields["want"] = m.id;
    } else if (w == "--note") {
      // --note takes every word up to the next known option, so a note can span several words, and
      // an unknown "--" word inside it stays as note text. i = j - 1 lets the loop's ++i land on
      // that option.
      size_t j = i + 1;
      while (j < words.size() && !is_option(words[j])) ++j;
      fields["note"] = join_words(words.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                  words.begin() + static_cast<std::ptrdiff_t>(j));
      i = j - 1;
    } else if (w == "--after") {
      // When no word follows, passing nullptr makes parse_todo_number return none.
      auto n = parse_todo_number(i + 1 < words.size() ? &words[i + 1] : nullptr);
      if (!n) return Error("--after needs a todo number.");
      fields["after"] = *n;
      ++i;
    } else if (w == "--urgent") {
      fields["pri"] = 1;
    } else if (w.size() >= 2 && w.compare(0, 2, "--") == 0) {
      return Error("Unknown option " + w + ". Options: --to <name>, --after <id>, --urgent, --note \"<detail>\".");
    } else {
      title.push_back(w);
    }
  }
  if (fields.contains("after")) {
    int64_t after = fields["after"].get<int64_t>();
    auto island = todo_island(hub, after);
    if (!island) return island.error();
    if (!*island || **island != caller.island_id)
      return Error("Todo #" + std::to_string(after) + " isn't on your mission.");
  }
  // Every field is checked before the todo is stored: a refused add leaves nothing behind.
  auto id = todo_add(hub, join_words(title.begin(), title.end()), caller.island_id, std::nullopt, fields);
  if (!id) return id.error();
  if (!is_squad_leader(caller)) return "Added todo #" + std::to_string(*id) + ".";
  if (auto st = move_todo(hub, *id, Column::doing, std::nullopt, std::nullopt); !st) return st.error();
  return "Added todo #" + std::to_string(*id) + ". It goes to the next free squadmate.";
}

Result<std::string> radio_todo_list(Hub& hub, const CrewMember& caller) {
  Result<std::vector<Json>> todos = Error("");
  std::map<std::string, std::string> names;  // member id -> name
  {
    auto db = hub.lock_db();
    todos = db->list_tasks();
    // A failed crew read only leaves names empty, so the lines carry no names. A failed task read
    // becomes the reply's error.
    if (auto crew = db->list_crew())
      for (auto& m : *crew) names.emplace(m.id, m.name);
  }
  if (!todos) return todos.error();
  std::string out;
  for (const auto& t : *todos) {
    auto line = todo_list_line(t, caller.island_id, names);
    if (!line) continue;
    if (!out.empty()) out += "\n";
    out += *line;
  }
  if (out.empty()) return std::string("The board is empty.");
  return out;
}

Result<std::string> radio_todo_show(Hub& hub, const CrewMember& caller, const std::string& number) {
  auto n = todo_of_mission(hub, caller, number);
  if (!n) return n.error();
  Result<std::optional<Json>> found = Error("");
  {
    auto db = hub.lock_db();
    found = db->get_task(*n);
  }
  if (!found) return found.error();
  if (!*found) return no_such_todo();
  const Json& todo = **found;
  return "#" + std::to_string(*n) + " [" + text_or_empty(todo, "col") + "] " + text_or_empty(todo, "title") +
         todo_show_line(todo, "note", "Notes") + todo_show_line(todo, "ask", "Waiting on the commander") +
         todo_show_line(todo, "answer", "The commander said") + todo_show_line(todo, "proof", "Proof");
}

Result<std::string> radio_todo_ask(Hub& hub, const CrewMember& caller, const std::vector<std::string>& words) {
  auto n = todo_of_mission(hub, caller, words[2]);
  if (!n) return n.error();
  if (auto owner = check_todo_owner(hub, caller, *n); !owner) return owner.error();
  auto col = column_of(hub, *n);
  if (!col) return col.error();
  const std::string num = std::to_string(*n);
  if (*col == column_word(Column::done)) return Error("#" + num + " is already done.");
  // choose required at least four words, so the question has at least one word before it is
  // shortened.
  std::string question = shorten(join_words(words.begin() + 3, words.end()), kQuestionChars);
  std::string ask = caller.name + " asks: " + question;
  {
    // The question is stored with the asker's id. The lock is released before emit_tasks and
    // toast.
    auto db = hub.lock_db();
    auto st = ask_about_todo(*db, *n, ask, caller.id);
    if (!st) return st.error();
  }
  hub.emit_tasks();
  hub.toast(caller.name + " has a question on #" + num, "bell");
  return "Asked the commander about #" + num + ". Stop here: the answer will come back to you.";
}

Result<std::string> radio_todo_done(Hub& hub, const CrewMember& caller, const std::vector<std::string>& words) {
  auto n = todo_of_mission(hub, caller, words[2]);
  if (!n) return n.error();
  const std::string num = std::to_string(*n);
  auto col = column_of(hub, *n);
  if (!col) return col.error();
  if (*col == column_word(Column::done)) return Error("#" + num + " is already done.");
  auto owner = check_todo_owner(hub, caller, *n);
  if (!owner) return owner.error();
  const CrewMember& closer = owner->holder ? *owner->holder : caller;
  // The proof is the words after "--proof" at index 3. choose only required four words, so the
  // proof can be empty.
  std::string proof = join_words(words.begin() + 4, words.end());
  if (auto st = move_todo(hub, *n, Column::done, proof, closer.id); !st) return st.error();
  {
    auto db = hub.lock_db();
    auto st = set_todo_closer(*db, *n, closer.id, closer.name);
    if (!st) return st.error();
  }
  hub.emit_tasks();
  // For an engine other than the one named here, the caller is set idle and dispatch is started,
  // but only when member_busy reports no other work.
  if (caller.engine != "claude") {
    bool busy = false;
    {
      auto db = hub.lock_db();
      busy = member_busy(*db, caller.id);
    }
    if (!busy) {
      set_member_idle(hub, caller.id);
      spawn_dispatch(hub);
    }
  }
  return "Done #" + num + ". Trophy taken.";
}

}  // namespace pelk
