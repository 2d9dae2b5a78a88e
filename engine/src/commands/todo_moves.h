// Moving a todo between columns, with the proof rule and the close of a todo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/column.h"

namespace pelk {

class Hub;

/// True when the text does not count as proof that a todo is done.
bool is_weak_proof(std::string_view text);

/// Makes the closes a stop or a kill cut off: the owed merge of each todo
/// that arrived in 'done', then its report to the squad leader, oldest first.
/// REQUIRES: no hub lock held.
void finish_owed_closes(Hub& hub);

/// Moves todo `id` to column `col`. Every way into 'done' needs a proof that
/// is not weak (given now, or stored). `who` is the moving member, none for
/// the commander. On a todo's first arrival in 'done' it announces the close,
/// merges the member's work and reports to the squad leader; after a move to
/// 'doing' or 'done' it hands out free todos. REQUIRES: no hub lock held.
Status move_todo(Hub& hub, int64_t id, Column col, const std::optional<std::string>& proof,
                 const std::optional<std::string>& who);

}  // namespace pelk
