/*
 * Carries out the page's update commands. update_install admits one install at a time through
 * installing_. install_locked checks, downloads with progress, stages the release while the engine
 * still runs, stops the engine, swaps the release in and execs the new program. On a failure after
 * the engine stops, it rolls back when needed, keeps the message for the next app_version and
 * restarts the engine. progress_ and failed_ each have a mutex of their own, so update_progress
 * can be polled from another thread during an install.
 */
#include "update/update_service.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelk::update {

UpdateService::UpdateService(UpdateSettings settings, std::string running_version, ShellHooks hooks)
    : settings_(std::move(settings)), running_(std::move(running_version)), hooks_(std::move(hooks)) {}

void UpdateService::set_progress(uint64_t done, std::optional<uint64_t> total, const char* phase) {
  std::lock_guard<std::mutex> g(progress_mutex_);
  progress_.done = done;
  progress_.total = total;
  progress_.phase = phase;
}

Json UpdateService::app_version() {
  std::optional<std::string> failed;
  {
    std::lock_guard<std::mutex> g(failed_mutex_);
    // Swapping takes the stored failure out, so only one app_version call reports it.
    failed.swap(failed_);
  }
  Json j = Json::object();
  j["version"] = running_;
  j["updates"] = updates_configured(settings_);
  j["failed"] = failed ? Json(*failed) : Json(nullptr);
  return j;
}

Result<Json> UpdateService::update_check() {
  auto up = build_updater(settings_);
  if (!up) return up.error();
  auto found = up->check(running_);
  if (!found) return found.error();
  // When there is no newer release the answer is null, not an error.
  if (!*found) return Json(nullptr);
  const Manifest& m = **found;
  Json j = Json::object();
  j["version"] = m.version;
  j["current"] = running_;
  j["notes"] = m.notes ? Json(*m.notes) : Json(nullptr);
  std::optional<std::string> date;
  if (m.pub_date) date = format_release_date(*m.pub_date);
  j["date"] = date ? Json(*date) : Json(nullptr);
  return j;
}

Result<Json> UpdateService::update_install() {
  // One install at a time: a second one while the first runs is refused.
  bool expected = false;
  // compare_exchange succeeds only when installing_ was false, so a second caller gets this error
  // at once instead of waiting.
  if (!installing_.compare_exchange_strong(expected, true)) return Error("An update is already being installed.");
  auto r = install_locked();
  // Reached only when install_locked returns; after a real exec succeeds, the process has been
  // replaced and this line never runs.
  installing_ = false;
  return r;
}

Result<Json> UpdateService::install_locked() {
  auto up = build_updater(settings_);
  if (!up) return up.error();
  auto found = up->check(running_);
  if (!found) return found.error();
  if (!*found) return Error("Already up to date.");
  const Manifest m = **found;

  set_progress(0, std::nullopt, "downloading");
  // Each chunk adds to done, which set_progress has just reset to 0. total is whatever the fetch
  // reports, or none when it is unknown.
  auto bytes = up->download(m, [this](uint64_t chunk, std::optional<uint64_t> total) {
    std::lock_guard<std::mutex> g(progress_mutex_);
    progress_.done += chunk;
    progress_.total = total;
  });
  if (!bytes) {
    set_progress(0, std::nullopt, "");
    return bytes.error();
  }
  {
    std::lock_guard<std::mutex> g(progress_mutex_);
    progress_.phase = "installing";
  }
  // Whatever can be checked is checked while the engine and its members still
  // run: a release refused here leaves them as they were, like a failed download.
  auto staged = stage_release(*bytes, hooks_.app_dir, m.version, running_);
  // This refusal comes before stop_engine, so the engine never stops for a release that is refused
  // here.
  if (!staged) {
    set_progress(0, std::nullopt, "");
    return staged.error();
  }
  if (hooks_.stop_engine) hooks_.stop_engine();

  std::string message;
  auto installed = swap_in_release(*staged, hooks_.app_dir, hooks_.after_swap);
  if (installed) {
    // Without an exec hook the install is treated as a failed start and is rolled back.
    std::optional<std::string> why = hooks_.exec_program
                                         ? hooks_.exec_program(hooks_.app_dir / "pelk_desktop")
                                         : std::optional<std::string>("The new version couldn't be started.");
    // None from the hook means the new program is running. Null is answered only when such a hook
    // returns at all.
    if (!why) {
      set_progress(0, std::nullopt, "");
      return Json(nullptr);
    }
    // Still here: the new program didn't start. Put the old one back.
    auto back = roll_back_release(hooks_.app_dir);
    // When the rollback fails too, its reason is appended to the reason the start failed.
    message = back ? *why : *why + " " + back.error().text;
  } else {
    message = installed.error().text;
  }
  set_progress(0, std::nullopt, "");
  note_failure(message);
  // Runs on every failure after stop_engine, whether the swap failed or the new program didn't
  // start.
  if (hooks_.start_engine) hooks_.start_engine();
  return Error(message);
}

Json UpdateService::update_progress() {
  std::lock_guard<std::mutex> g(progress_mutex_);
  Json j = Json::object();
  j["done"] = progress_.done;
  j["phase"] = progress_.phase;
  j["total"] = progress_.total ? Json(*progress_.total) : Json(nullptr);
  return j;
}

void UpdateService::note_failure(std::string message) {
  std::lock_guard<std::mutex> g(failed_mutex_);
  failed_ = std::move(message);
}

std::string exec_self(const std::filesystem::path& program) {
  std::string prog = program.string();
  char* args[] = {prog.data(), nullptr};
  ::execv(prog.c_str(), args);
  // execv returns only on failure, with errno set, so reaching this line always means exec failed.
  return std::string("The new version couldn't be started: ") + std::strerror(errno) + ".";
}

}  // namespace pelk::update
