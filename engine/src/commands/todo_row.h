// One todo's column, member, title and proof, read for a move or an answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/records.h"

namespace pelk {

class Hub;

/// The todo, or none when it is missing or cannot be read.
/// REQUIRES: db lock NOT held (it is taken for the read).
std::optional<TodoRow> read_todo_row(Hub& hub, int64_t id);

}  // namespace pelk
