// Swapping a release into the program's folder entry by entry, and settling it.
//
// Only the entries that the release holds are replaced; anything else in the
// folder stays. Each entry is swapped atomically (an exchange of names), the
// program itself last, so the folder always holds a program. The swapped-out
// entries wait in "<folder>.old" together with a journal of the swap until the
// new program has fully started; then they go. A crash at any step is settled
// by the next start: an unfinished swap, or a new release that never got to
// start, is undone, so either the old release or the new one stands whole.
// The update removes only a "<folder>.old" that carries its marker or its
// journal: one made by hand (a backup, say) is left alone.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"

namespace pelk::update {

/// The path beside the folder `dir` whose name is the folder's with `suffix` added.
std::filesystem::path sibling(const std::filesystem::path& dir, const std::string& suffix);

/// The folder beside `app_dir` that holds the swapped-out entries and the journal.
std::filesystem::path old_entries_folder(const std::filesystem::path& app_dir);

/// Whether a release can be swapped into `app_dir` now: the name of the old
/// entries' folder is free, or holds what an earlier, settled update left.
Status swap_possible(const std::filesystem::path& app_dir);

/// Swaps every entry of the unpacked release in `staging` into `app_dir`.
/// `after_swap` runs after each entry (its name). On success the new release
/// stands and awaits its first start; on failure the old one stands again and
/// `staging` is gone either way.
Status swap_in_release(const std::filesystem::path& staging, const std::filesystem::path& app_dir,
                       const std::function<void(const std::string&)>& after_swap);

/// Puts the old entries back in place of the new ones and removes the rest of
/// the update (after the new program failed to start).
Status roll_back_release(const std::filesystem::path& app_dir);

/// Removes the old entries of an update (only a folder the update made);
/// called once the new program runs.
void remove_old_release(const std::filesystem::path& app_dir);

/// What the start of the program found of an update.
struct Settled {
  bool on_trial = false;     // this start is the new release's first: keep or roll back
  bool rolled_back = false;  // an unfinished update, or a release that never started, was undone
  std::string message;       // when rolled back: why, in a sentence for the page
  std::string kept;          // a "<folder>.old" the update didn't make and left alone: a sentence for the log
};

/// Settles an update that the last run left behind, and removes the staging
/// an install cut short left (staging.h); called once at start-up, before the
/// program starts anything.
Settled settle_release(const std::filesystem::path& app_dir);

/// Tests only: swap as on a file system that can't exchange two names.
void pretend_no_name_exchange(bool on);

/// True when the program file at `program` is the one this process runs.
bool runs_program(const std::filesystem::path& program);

}  // namespace pelk::update
