#include "shell/update_commands.h"

#include <mutex>

namespace pelk {
namespace {
constexpr char kNoUpdates[] = "Updates aren't set up in this build.";
}  // namespace

Json app_version(Shell& shell) {
  Json failed = nullptr;
  {
    std::lock_guard<std::mutex> lock(shell.update_failed_mu);
    if (shell.update_failed) failed = *shell.update_failed;
    shell.update_failed.reset();
  }
  return Json{{"failed", failed}, {"updates", false}, {"version", shell.context->config.version}};
}

void update_check(Shell&, Reply reply) { reply(Error(kNoUpdates)); }

void update_install(Shell&, Reply reply) { reply(Error(kNoUpdates)); }

Json update_progress(Shell&) { return Json{{"done", 0}, {"phase", ""}, {"total", nullptr}}; }

}  // namespace pelk
