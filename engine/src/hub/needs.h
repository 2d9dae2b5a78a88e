// The commander's open needs: the list behind its own lock, its JSON forms,
// and dropping a member's needs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "base/mutex.h"
#include "base/oneshot.h"
#include "lanes/grant.h"

namespace pelk {

class Hub;

/// What a need asks: a tool call to allow ("bell") or a member caught by
/// the breaker ("breaker").
enum class NeedKind { bell, breaker };

/// The kind's word, as the needs list sends it.
std::string_view need_kind_word(NeedKind kind);

/// An open question of a squad member waiting for the commander.
struct Need {
  uint64_t id = 0;
  std::string crew_id;
  NeedKind kind = NeedKind::bell;
  std::string title;
  std::string detail;
  std::optional<Grant> grant;                  // offered for "always" (bells only)
  std::shared_ptr<OneShot<std::string>> answer;  // bells only
};

/// Open needs, oldest first. Each call holds the list's lock for its own
/// step only; no other hub lock is taken under it, and the answers sent
/// under it never block (a receiver that is gone just drops its answer).
class NeedList {
 public:
  /// Appends a need whose id the caller took from Hub::next_need_id.
  void push(Need need);
  /// Takes the need out of the list; none when it is not (or no longer) open.
  std::optional<Need> take(uint64_t id);
  /// Removes the need, answered or not.
  void remove(uint64_t id);
  /// Sends `word` to the member's open bells and removes all its needs.
  void answer_member(const std::string& member_id, const std::string& word);
  /// A copy of every open need, oldest first.
  std::vector<Need> list() const;
  /// Every open need as JSON (need_to_json), oldest first.
  Json json() const;
  /// Calls send(json()) inside the same hold of the lock, so that a list
  /// sent this way never follows a newer one. `send` must not block or take
  /// a hub lock (Hub::emit takes none).
  void send_json(const std::function<void(Json)>& send) const;

 private:
  Json json_locked() const REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::vector<Need> needs_ GUARDED_BY(mutex_);
};

/// {"always", "crew_id", "detail", "id", "kind", "title"}; "always" is the
/// offered grant in words, or null.
Json need_to_json(const Need& need);

/// Every open need, oldest first.
Json needs_json(Hub& hub);

/// Emits "needs" with the whole list, read and sent in one hold of the needs
/// lock.
void emit_needs(Hub& hub);

/// Answers the member's open bells with "deny", removes all of the member's
/// needs and emits "needs" (also when nothing was removed).
void deny_bells(Hub& hub, const std::string& member_id);

}  // namespace pelk
