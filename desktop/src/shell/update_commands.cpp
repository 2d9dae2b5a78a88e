/*
 * Serves the page's self-update commands through one UpdateService, built on first use, whose
 * hooks let it stop and start the engine, exec a new program and pause after a swap. The version,
 * progress and failure-note calls answer at once. Check and install run on detached threads and
 * answer the page on the main loop.
 */
#include "shell/update_commands.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/engine_supervisor.h"
#include "shell/main_thread.h"
#include "shell/paths.h"
#include "shell/trace.h"
#include "update/update_service.h"

namespace pelk {
namespace {

// One update service for the life of the shell, made on first use.
update::UpdateService& service(Shell& shell) {
  static std::once_flag once;
  static std::unique_ptr<update::UpdateService> svc;
  // Runs once: the hooks keep the first caller's shell by reference, and later calls with any
  // Shell reuse this service.
  std::call_once(once, [&shell] {
    update::ShellHooks hooks;
    hooks.stop_engine = [&shell] { stop_engine(shell); };
    hooks.start_engine = [&shell] { spawn_start_engine(shell); };
    hooks.exec_program = [](const std::filesystem::path& program) -> std::optional<std::string> {
      return update::exec_self(program);
    };
    hooks.after_swap = [&shell](const std::string& entry) {
      trace("update swapped " + entry);
      // An optional pause after each swap, taken from the shell's timings.
      if (shell.timings.swap_pause_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(shell.timings.swap_pause_ms));
    };
    if (auto dir = own_program_folder()) hooks.app_dir = *dir;
    svc = std::make_unique<update::UpdateService>(shell.updates, shell.context->config.version,
                                                  std::move(hooks));
  });
  return *svc;
}

// Runs `work` on a thread of its own and answers the page on the main loop.
void run_async(std::function<Result<Json>()> work, Reply reply) {
  std::thread([work = std::move(work), reply = std::move(reply)]() mutable {
    // work() runs on this thread; only the reply runs on the main loop.
    auto result = std::make_shared<Result<Json>>(work());
    on_main([reply = std::move(reply), result] { reply(std::move(*result)); });
  }).detach();
}

}  // namespace

Json app_version(Shell& shell) { return service(shell).app_version(); }

void update_check(Shell& shell, Reply reply) {
  auto& svc = service(shell);
  // svc is a static, so the reference stays valid on the worker thread.
  run_async([&svc] { return svc.update_check(); }, std::move(reply));
}

void update_install(Shell& shell, Reply reply) {
  auto& svc = service(shell);
  run_async([&svc] { return svc.update_install(); }, std::move(reply));
}

Json update_progress(Shell& shell) { return service(shell).update_progress(); }

void note_update_failure(Shell& shell, const std::string& message) { service(shell).note_failure(message); }

}  // namespace pelk
