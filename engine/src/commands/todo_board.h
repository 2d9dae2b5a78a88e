// The todo board: adding todos and changing their editable fields
// ("title", "note", "want", "pri", "after").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace pelk {

class Hub;

/// Stores a new todo in 'ideas' (with its member when given) and emits
/// "tasks". The editable fields of `fields` are checked first: a refused
/// field stores nothing. The todo and its fields are stored in one hold of
/// the db lock and announced with one "tasks". REQUIRES: db lock NOT held.
Result<int64_t> todo_add(Hub& hub, const std::string& title, const std::optional<std::string>& island_id,
                         const std::optional<std::string>& crew_id, const Json& fields = Json::object());

/// Applies the editable fields of `fields` in the order title, note, want,
/// pri, after. The first refusal ends the edit; the fields stored before it
/// stay and are announced with "tasks". REQUIRES: db lock NOT held.
Status todo_edit(Hub& hub, int64_t id, const Json& fields);

/// Moves out the first object of `list` whose "id" is the integer `id`.

}  // namespace pelk
