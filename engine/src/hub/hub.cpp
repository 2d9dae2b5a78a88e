#include "hub/hub.h"

#include <system_error>

#include "base/json.h"
#include "db/db.h"
#include "db/queries.h"
#include "hub/broadcast.h"
#include "hub/guarded.h"
#include "hub/needs.h"
#include "hub/run_time.h"
#include "hub/session_table.h"
#include "hub/step_hook.h"
#include "roster/roster.h"

namespace pelk {

namespace {

// Written by open when missing, in this order.
const std::pair<const char*, const char*> kDefaultSettings[] = {
    {"ship", "PELK"}, {"budget", "18"}, {"breaker", "1"}, {"hard_stop", "1"}, {"quote_log", "1"},
};

constexpr size_t kEventCapacity = 1024;

Result<std::filesystem::path> canonical_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  auto p = std::filesystem::canonical(dir, ec);
  if (ec) return Error(ec.message());
  return p;
}

}  // namespace

DbLock::~DbLock() {
  bool wrote = db_.take_commits();
  g_.unlock();
  if (!wrote) return;
  run_step_hook(StepPoint::log_sync, "");
  db_.sync_log();
}

Result<std::shared_ptr<Hub>> Hub::open(const std::filesystem::path& data_dir, const std::filesystem::path& program) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir / "agents", ec);
  if (ec) return Error(ec.message());

  auto db = Db::open(data_dir / "pelk.db");
  if (!db) return db.error();

  for (const auto& [key, value] : kDefaultSettings) {
    // A failed read is not "missing": writing the default then could
    // overwrite the commander's value, so the open fails instead.
    auto stored = db->read_setting(key);
    if (!stored) return stored.error();
    if (stored->has_value()) continue;
    if (auto st = db->set_setting(key, value); !st) return st.error();
  }

  if (auto st = recover_todos(*db); !st) return st.error();

  auto events = make_broadcast(kEventCapacity);

  auto dir = canonical_dir(data_dir);
  if (!dir) return dir.error();

  auto hub = std::make_shared<Hub>(std::move(*db));
  hub->data_dir = std::move(*dir);
  hub->program = program;
  hub->events = std::move(events);
  hub->roster.set(builtin_roster());
  return hub;
}

Hub::Hub(Db db)
    : sessions_(std::make_unique<SessionTable>()),
      needs_(std::make_unique<NeedList>()),
      detect_(std::make_unique<Guarded<Json>>()),
      roster_(std::make_unique<Guarded<std::vector<Role>>>()),
      sessions(*sessions_),
      needs(*needs_),
      detect(*detect_),
      roster(*roster_),
      run_time(std::make_shared<RunTime>()),
      db_(std::make_unique<Db>(std::move(db))) {}

Hub::~Hub() = default;

std::shared_ptr<Broadcast> hub_events(const Hub& hub) { return hub.events; }

DbLock Hub::lock_db() { return DbLock(db_mutex_, *db_); }

void Hub::emit(EventKind kind, Json data) {
  Json ev = Json::object();
  ev["data"] = std::move(data);
  ev["type"] = kind.name();
  events->send(dump_json(ev));
}

void Hub::toast(const std::string& text, const std::string& icon) {
  emit(Event::toast, Json{{"icon", icon}, {"text", text}});
}

// The lists are read and sent in one hold of the db lock, so an older list
// can never be sent after a newer one (emit takes no hub lock).

void Hub::emit_tasks() {
  auto db = lock_db();
  // Written as text into one buffer the size of the last: the whole board
  // goes out on every change of a todo.
  std::string ev;
  ev.reserve(tasks_event_size_ + tasks_event_size_ / 8);
  ev = "{\"data\":";
  if (!db->append_tasks_text(ev)) return;
  ev += ",\"type\":\"";
  ev += Event::tasks.name();
  ev += "\"}";
  tasks_event_size_ = ev.size();
  events->send(std::move(ev));
}

void Hub::emit_log() {
  auto db = lock_db();
  auto log = db->list_log();
  if (log) emit(Event::log, Json(std::move(*log)));
}

Status Hub::emit_islands() {
  auto db = lock_db();
  auto islands = db->list_islands();
  if (!islands) return islands.error();
  emit(Event::islands, island_json(*islands));
  return {};
}

void Hub::set_roster(const std::filesystem::path& ui_dir) {
  roster.set(load_roster(ui_dir));
}

std::string Hub::agent_sock() const {
  MutexLock g(sock_mutex_);
  return agent_sock_;
}

void Hub::set_agent_sock(const std::string& addr) {
  MutexLock g(sock_mutex_);
  if (agent_sock_.empty()) agent_sock_ = addr;
}

}  // namespace pelk
