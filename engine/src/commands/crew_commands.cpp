// "crew.hire", "crew.fire", "crew.lane", "crew.stop" and "crew.say".
#include <filesystem>

#include "base/clock.h"
#include "base/random.h"
#include "base/text.h"
#include "commands/args.h"
#include "commands/board_commands.h"
#include "commands/dispatch.h"
#include "db/queries.h"
#include "detect/load_specs.h"
#include "hub/checkout.h"
#include "hub/hub.h"
#include "hub/member_state.h"
#include "hub/needs.h"
#include "hub/sandbox_args.h"
#include "hub/session_table.h"
#include "lanes/lane.h"
#include "sessions/chat.h"
#include "sessions/pictures.h"
#include "sessions/stop_member.h"
#include "sessions/turn_start.h"
#include "workspaces/worktree.h"

namespace pelk {

namespace fs = std::filesystem;

namespace {

constexpr size_t kNameChars = 24;

Error bad_lane() { return Error("Lane must be READ, WRITE or HOST."); }

bool spec_matches(const Spec& spec, const std::string& engine) { return spec.id == engine || spec.bin == engine; }

// Letters and digits of any script, spaces, apostrophes and hyphens.
bool name_chars_ok(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    char32_t c = next_char(name, i);
    if (!(is_unicode_alnum(c) || c == ' ' || c == '\'' || c == '-')) return false;
  }
  return true;
}

const CrewMember* member_by_slug(const std::vector<CrewMember>& members, const std::string& island_id,
                                 const std::string& slug) {
  for (const auto& m : members)
    if (m.island_id == island_id && branch_slug(m.name) == slug) return &m;
  return nullptr;
}

bool plain_folder_name(const std::string& id) {
  if (id.empty()) return false;
  for (unsigned char c : id)
    if (!std::isalnum(c)) return false;
  return true;
}

// What becomes of a stopped member's open bells: a stop denies them; a lane
// change leaves them to the commander, whose late answer finds nothing to wake.
enum class Bells { denied, kept };

// Stops the member's agent, clears its streamed text, sets it idle (which
// shows it) and frees its todos in 'doing' for the next hand-out; gives
// whether it held any. REQUIRES: no hub lock held.
Result<bool> stop_and_release(Hub& hub, const std::string& member_id, Bells bells) {
  stop_member(hub, member_id);
  stream_text(hub, member_id, std::nullopt);
  if (bells == Bells::denied) deny_bells(hub, member_id);
  set_member_idle(hub, member_id);
  auto db = hub.lock_db();
  if (auto st = release_doing_todos(*db, member_id); !st) return st.error();
  return db->changes() > 0;
}

}  // namespace

Result<Json> cmd_crew_hire(Hub& hub, const Json& args) {
  auto name_arg = required_text(args, "name");
  if (!name_arg) return name_arg.error();
  const std::string name(trim(*name_arg));
  auto engine_arg = required_text(args, "engine");
  if (!engine_arg) return engine_arg.error();
  const std::string engine(trim(*engine_arg));
  bool known = false;
  for (const auto& spec : load_specs(hub.data_dir)) known = known || spec_matches(spec, engine);
  if (!known) return Error(unknown_engine_sentence(hub.data_dir, engine));
  auto island_id = required_text(args, "island_id");
  if (!island_id) return island_id.error();
  auto lane_arg = required_text(args, "lane");
  if (!lane_arg) return lane_arg.error();
  auto lane = parse_lane(*lane_arg);
  if (!lane) return bad_lane();

  const std::string id = random_token();
  {
    // One hold from the mission read to the insert: of two hires with one
    // name, the second sees the first.
    auto db = hub.lock_db();
    auto island = db->get_island(*island_id);
    if (!island) return island.error();
    if (!island->has_value()) return Error("That mission doesn't exist.");
    auto same = db->member_by_name(*island_id, name);
    if (!same) return same.error();
    if (same->has_value()) return Error("There's already a " + name + " on this mission. Pick another name.");
    auto crew = db->list_crew();
    if (!crew) return crew.error();
    if (const CrewMember* close = member_by_slug(*crew, *island_id, branch_slug(name)))
      return Error(name + " is too close to " + close->name + " on this mission (they'd share a checkout). Pick another name.");
    if (!name_chars_ok(name) || char_count(name) > kNameChars)
      return Error("Names are letters, numbers and spaces, up to 24 characters.");
    auto st = insert_member(*db, id, name, engine, optional_text(args, "role").value_or("Deckhand"), *island_id,
                            std::string(lane_stored_word(*lane)), optional_text(args, "face").value_or("temp"),
                            optional_flag(args, "temp"), static_cast<int64_t>(unix_now()));
    if (!st) return st.error();
  }
  set_member_idle(hub, id);
  hub.toast(name + " joined the squad", "scroll");
  dispatch_todos(hub, DispatchWait{std::nullopt, id});
  return Json{{"id", id}};
}

Result<Json> cmd_crew_fire(Hub& hub, const Json& args) {
  auto id = required_text(args, "id");
  if (!id) return id.error();
  stop_member(hub, *id);
  std::optional<CrewMember> member;
  {
    auto db = hub.lock_db();
    auto m = db->get_member(*id);
    if (!m) return m.error();
    member = std::move(*m);
  }
  if (member) {
    if (auto checkout = worktree_to_retire(hub, *member)) {
      // A failed retirement leaves the tree in place and is not reported.
      auto kept = retire_worktree(checkout->path, member->name);
      if (kept && !kept->empty())
        hub.toast(kept_folder_text(member->name, worktree_path(checkout->path, member->name), *kept), "warn");
    }
  }
  deny_bells(hub, *id);
  {
    auto db = hub.lock_db();
    if (auto st = delete_member(*db, *id); !st) return st.error();
  }
  hub.sessions.erase(*id);
  forget_start_lock(*id);
  if (plain_folder_name(*id)) {
    std::error_code ec;
    fs::remove_all(hub.data_dir / "agents" / *id, ec);
  }
  hub.emit(Event::crew_gone, Json{{"id", *id}});
  hub.emit_tasks();
  dispatch_todos(hub);
  return Json::object();
}

Result<Json> cmd_crew_lane(Hub& hub, const Json& args) {
  auto id = required_text(args, "id");
  if (!id) return id.error();
  auto lane_arg = required_text(args, "lane");
  if (!lane_arg) return lane_arg.error();
  auto lane = parse_lane(*lane_arg);
  if (!lane) return bad_lane();
  std::optional<CrewMember> before;
  {
    auto db = hub.lock_db();
    if (auto read = db->get_member(*id); read && *read) before = **read;
    if (auto st = set_member_lane(*db, *id, std::string(lane_stored_word(*lane))); !st)
      return st.error();
    if (db->changes() == 0) return Json::object();  // no such member: nothing runs for it
  }
  // Its job goes on from the board, on the new lane or with another member.
  auto freed = stop_and_release(hub, *id, Bells::kept);
  if (!freed) return freed.error();
  // Inside the sandbox a member's program has a home of its own, outside it
  // the user's: a conversation kept on one side can't be taken up on the
  // other, so a start across the wall begins a fresh one.
  if (before && before->session_id) {
    auto db = hub.lock_db();
    const auto setting = db->get_setting("sandbox");
    if (starts_sandboxed(parse_lane(before->lane), setting) != starts_sandboxed(*lane, setting))
      (void)forget_session_id(*db, *id, *before->session_id);
  }
  if (*freed) hub.emit_tasks();
  dispatch_todos(hub, DispatchWait{std::nullopt, *id});
  return Json::object();
}

Status stop_crew_member(Hub& hub, const std::string& member_id) {
  if (auto freed = stop_and_release(hub, member_id, Bells::denied); !freed) return freed.error();
  hub.emit_tasks();
  return {};
}

Result<Json> cmd_crew_stop(Hub& hub, const Json& args) {
  auto id = required_text(args, "id");
  if (!id) return id.error();
  if (auto st = stop_crew_member(hub, *id); !st) return st.error();
  return Json::object();
}

Result<Json> cmd_crew_say(Hub& hub, const Json& args) {
  Json images;
  if (args.is_object() && args.contains("images")) images = args["images"];
  auto pictures = check_picture_count(images);
  if (!pictures) return pictures.error();
  std::string text = optional_text(args, "text").value_or("");
  if (trim(text).empty() && pictures->empty()) return Error("Nothing to send.");
  auto id = required_text(args, "id");
  if (!id) return id.error();
  if (auto st = run_turn(TurnRequest{hub.shared_from_this(), *id, text, MessageKind::me, std::move(*pictures)}); !st)
    return st.error();
  return Json::object();
}

}  // namespace pelk
