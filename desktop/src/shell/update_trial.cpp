#include "shell/update_trial.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/process.h"
#include "shell/engine_log.h"
#include "shell/paths.h"
#include "shell/trace.h"
#include "shell/update_commands.h"
#include "update/release_swap.h"
#include "update/update_service.h"

namespace pelk {
namespace {

// The roll-back's reason, carried across the exec into the old program.
constexpr char kRolledBackVar[] = "PELK_UPDATE_ROLLED_BACK";

// Runs the folder's program in place of this one, handing it `message`;
// returns when it couldn't be run.
void run_folder_program(const std::filesystem::path& dir, const std::string& message) {
  ::setenv(kRolledBackVar, message.c_str(), 1);
  trace("update exec old program");
  std::string why = update::exec_self(dir / "pelk_desktop");
  ::unsetenv(kRolledBackVar);
  trace("update exec failed " + why);
}

// Puts a line of the shell's into the engine log, making the log when it is
// missing; a log that can't be written is skipped.
void note_in_log(const std::string& sentence) {
  trace("update note " + sentence);
  auto paths = engine_paths();
  if (!paths || !make_data_folder(paths->data)) return;
  auto fd = open_log_for_append(paths->log());
  if (!fd) return;
  write_all(*fd, "[shell] " + sentence + "\n");
  ::close(*fd);
}

}  // namespace

void settle_update(Shell& shell) {
  if (const char* carried = std::getenv(kRolledBackVar)) {
    std::string message = carried;
    ::unsetenv(kRolledBackVar);
    trace("update rolled back " + message);
    note_update_failure(shell, message);
  }
  auto dir = own_program_folder();
  if (!dir) return;
  update::Settled s = update::settle_release(*dir);
  if (!s.kept.empty()) note_in_log(s.kept);
  if (s.on_trial) {
    shell.update_on_trial = true;
    trace("update on trial");
  }
  if (!s.rolled_back) return;
  trace("update rolled back " + s.message);
  if (!update::runs_program(std::filesystem::path(*dir) / "pelk_desktop")) run_folder_program(*dir, s.message);
  note_update_failure(shell, s.message);
}

void update_started(Shell& shell) {
  if (!shell.update_on_trial.exchange(false)) return;
  auto dir = own_program_folder();
  if (!dir) return;
  trace("update kept");
  std::thread([dir = *dir] { update::remove_old_release(dir); }).detach();
}

void update_failed_to_start(Shell& shell) {
  if (!shell.update_on_trial.exchange(false)) return;
  auto dir = own_program_folder();  // before the roll-back moves this program's file away
  if (!dir) return;
  auto back = update::roll_back_release(*dir);
  std::string message = "The new version didn't start, so the old one was put back.";
  if (!back) {
    trace("update roll-back failed " + back.error().text);
    return;
  }
  trace("update rolled back " + message);
  run_folder_program(*dir, message);
  note_update_failure(shell, message);
}

}  // namespace pelk
