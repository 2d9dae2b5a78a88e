// Merging a done todo's work: the hub's side of merge_branch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

class Hub;

/// Merges a done todo's work for the member (none: no member, no worktree).
/// A failure becomes a toast and a "Not merged: ..." sentence that names
/// where the work is. Blocks while another merge or removal of the same
/// repository runs. A merge the engine's stop cut (MergeOutcome::Kind::cut,
/// the main checkout put back or its journal kept) sets `*cut` and gives
/// none, with no toast: it is owed, and made at the next start.
/// REQUIRES: db lock NOT held.
std::optional<std::string> merge_done_work(Hub& hub, const std::optional<std::string>& member_id,
                                           int64_t todo_id, std::string_view title, bool* cut = nullptr);

}  // namespace pelk
