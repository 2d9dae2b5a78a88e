#include "shell/shell_main.h"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "context/app_context.h"
#include "context/page_assets.h"
#include "shell/engine_supervisor.h"
#include "shell/inherited_children.h"
#include "shell/page_commands.h"
#include "shell/paths.h"
#include "shell/shell.h"
#include "shell/trace.h"
#include "shell/tray.h"
#include "shell/update_trial.h"
#include "shell/windows.h"

namespace pelk {
namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

struct ContextJob {
  AppContext* context = nullptr;
  std::string panic;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = new AppContext(build_context(embedded_page_assets(), page_command_rules()));
  } catch (const std::exception& e) {
    job->panic = e.what();
  } catch (...) {
    job->panic = "unknown error";
  }
  return nullptr;
}

// Builds the application context on a thread with an 8 MiB stack.
const AppContext* make_context() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int r = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (r != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the application context panicked during creation: %s\n", job.panic.c_str());
    std::exit(101);
  }
  return job.context;
}

void setup(Shell& shell) {
  if (auto made = create_windows(shell); !made) fatal(made.error().full());
  std::thread([&shell] { reveal_watchdog(shell); }).detach();
  auto tray = Tray::build(shell.context->default_window_icon, [&shell](std::string_view id) { tray_action(shell, id); });
  if (!tray) fatal(tray.error().full());
  shell.tray = *tray;
  notify_init(shell.context->config.product_name.c_str());
  spawn_start_engine(shell);
  std::thread([&shell] { watch_engine(shell); }).detach();
  trace("setup done");
}

void on_activate(GApplication*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (!shell->set_up) {
    shell->set_up = true;
    settle_update(*shell);  // only the first instance: a second launch must not touch a release on trial
    setup(*shell);
    return;
  }
  // A second launch of the program: it was forwarded here and opens nothing.
  trace("second instance");
  show_main_window(*shell);
}

void on_shutdown(GApplication*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  trace("exit");
  stop_engine(*shell);
  trace("engine stopped");
}

}  // namespace

int shell_main(const update::UpdateSettings& updates) {
  trace_on();  // starts the trace clock
  signal(SIGPIPE, SIG_IGN);
  static Shell shell;  // lives as long as the program, threads included
  reap_inherited_children();
  shell.context = make_context();
  shell.timings = timings_from_env();
  shell.updates = updates;
  GtkApplication* app = gtk_application_new(shell.context->config.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  shell.app = app;
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &shell);
  g_signal_connect(app, "shutdown", G_CALLBACK(on_shutdown), &shell);
  int status = g_application_run(G_APPLICATION(app), 0, nullptr);
  std::fflush(nullptr);
  // Detached threads may still be sleeping; end without running destructors under them.
  std::_Exit(status);
}

}  // namespace pelk
