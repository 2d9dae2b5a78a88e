// The radio: the words an agent typed after `pelk` (`pelk todo done 12 --proof
// ...`, `pelk order Ana ...`, `pelk squad`), answered with one reply text or one
// error sentence. Only a squad member with a live session can use it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/records.h"

namespace pelk {

class Hub;

/// Runs one radio command of member `member_id` with its session token, on
/// the calling thread, which it may hold for as long as a merge takes (the
/// engine calls it on the pool for blocking work). REQUIRES: no hub lock held.
Result<std::string> radio(const std::shared_ptr<Hub>& hub, const std::string& member_id, const std::string& token,
                          const std::vector<std::string>& words);

/// The usage text, returned as an error.
inline constexpr std::string_view kRadioUsage =
    "Usage: pelk todo add|list|show|ask|done, pelk order <name> <message>, pelk squad [add <name>]";

/// A todo number: leading '#'s skipped, then an optional sign and decimal
/// digits that fit in 64 bits; none otherwise (also for an absent word).
std::optional<int64_t> parse_todo_number(const std::string* word);

/// The words joined with one space between each two.
std::string join_words(std::vector<std::string>::const_iterator begin, std::vector<std::string>::const_iterator end);

// The subcommands, after the identity checks. `words` are all the words.
// REQUIRES (each): no hub lock held.

/// `todo add` (words from "todo" on, at least three).
Result<std::string> radio_todo_add(Hub& hub, const CrewMember& caller, const std::vector<std::string>& words);
/// `todo list`.
Result<std::string> radio_todo_list(Hub& hub, const CrewMember& caller);
/// `todo show N`.
Result<std::string> radio_todo_show(Hub& hub, const CrewMember& caller, const std::string& number);
/// `todo ask N question...`.
Result<std::string> radio_todo_ask(Hub& hub, const CrewMember& caller, const std::vector<std::string>& words);
/// `todo done N --proof evidence...`.
Result<std::string> radio_todo_done(Hub& hub, const CrewMember& caller, const std::vector<std::string>& words);

/// Keeps, in order, the order times t with now - t < 60.
void keep_recent_orders(std::vector<int64_t>& times, int64_t now);
/// The order text: lines whose first non-blank character is '[' get '(' instead.
std::string order_text(const std::string& joined);
/// "{name} ({role}, {lane})" for each member of `island_id`, in list order.
std::vector<std::string> roster_lines(const std::vector<CrewMember>& crew, const std::string& island_id);

/// `order NAME message...` (also `bottle`).
Result<std::string> radio_order(const std::shared_ptr<Hub>& hub, const CrewMember& caller,
                                const std::vector<std::string>& words);
/// `squad` / `crew`.
Result<std::string> radio_squad(Hub& hub, const CrewMember& caller);
/// `squad add ROLE`.
Result<std::string> radio_squad_add(Hub& hub, const CrewMember& caller, const std::string& role);

}  // namespace pelk
