/*
 * Converts between board columns and their stored words through one shared table.
 */
#include "db/column.h"

#include <utility>

namespace pelk {

namespace {

constexpr std::pair<Column, std::string_view> kColumns[] = {
    {Column::ideas, "ideas"},
    {Column::doing, "doing"},
    {Column::wait, "wait"},
    {Column::done, "done"},
};

}  // namespace

std::string_view column_word(Column col) {
  for (const auto& [c, word] : kColumns)
    if (c == col) return word;
  // Reached only for a value outside the table's four columns, which reads as ideas.
  return "ideas";
}

std::optional<Column> column_named(std::string_view word) {
  for (const auto& [c, w] : kColumns)
    if (w == word) return c;
  return std::nullopt;
}

}  // namespace pelk
