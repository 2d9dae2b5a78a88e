// The columns of the board; each is stored and sent as its word.
#pragma once

#include <optional>
#include <string_view>

namespace pelk {

/// A column of the board.
enum class Column { ideas, doing, wait, done };

/// The column's word ("ideas", "doing", "wait", "done").
std::string_view column_word(Column col);

/// The column a word names; none for any other word.
std::optional<Column> column_named(std::string_view word);

}  // namespace pelk
