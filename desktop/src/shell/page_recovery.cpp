#include "shell/page_recovery.h"

#include <string>

#include "base/clock.h"
#include "shell/engine_supervisor.h"
#include "shell/failure_page.h"
#include "shell/own_pages.h"
#include "shell/trace.h"

namespace pelk {
namespace {

constexpr int64_t kBurstMs = 30000;
constexpr int kEngineTries = 2;  // engine pages in one burst before the boot page
constexpr int kAllTries = 4;     // any pages in one burst before the window waits for the burst to pass

// Recoveries of the current burst: the count, when it began, and the timer
// that recovers once more when the burst has passed (0: none). Main loop only.
struct Burst {
  int count = 0;
  int64_t began = 0;
  guint after = 0;
};

Burst& burst() {
  static Burst b;
  return b;
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "out of memory";
    default:
      return "ended";
  }
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (view != shell->main_view) return;
  // Ended on purpose (a dead engine's page): whoever ended it loads the next page.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  recover_main_page(*shell, std::string("web process ") + termination_text(reason));
}

// The boot page's text when the engine runs but its page keeps stopping.
std::string stopped_page_text(int times, std::string_view why) {
  return "The engine is running, but its page in this window stopped " + std::to_string(times) +
         " times within half a minute (the last time: " + std::string(why) +
         "), so PELK has stopped reloading it.\n\nTry again to load it once more, or open the log.";
}

// Past the last try the window is left as it is until the burst has passed;
// then it is recovered once more, which begins a new burst.
void recover_after_burst(Shell& shell, int64_t now) {
  Burst& b = burst();
  if (b.after) return;
  int64_t wait = b.began + kBurstMs - now + 1;
  b.after = g_timeout_add(static_cast<guint>(wait > 0 ? wait : 1), [](gpointer data) -> gboolean {
    burst().after = 0;
    recover_main_page(*static_cast<Shell*>(data), "the burst passed");
    return G_SOURCE_REMOVE;
  }, &shell);
}

}  // namespace

void recover_main_page(Shell& shell, std::string_view why) {
  WebKitWebView* view = shell.main_view;
  if (!view) return;
  Burst& b = burst();
  int64_t now = steady_ms();
  if (b.count == 0 || now - b.began > kBurstMs) b = Burst{0, now, b.after};
  ++b.count;
  bool engine_up = engine_alive(shell) && !shell.engine_address.empty();
  if (b.count > kAllTries) {
    trace("recover gave up (" + std::string(why) + ")");
    recover_after_burst(shell, now);
    return;
  }
  if (b.count <= kEngineTries && engine_up) {
    trace("recover " + shell.engine_address + " (" + std::string(why) + ")");
    webkit_web_view_load_uri(view, shell.engine_address.c_str());
    return;
  }
  std::string boot = own_page_address("index.html");
  trace("recover " + boot + " (" + std::string(why) + ")");
  if (engine_up) {
    // The boot page alone would wait for an engine that is already up: its
    // failure state says what happened and offers to load the engine's page.
    load_failure_page(shell, stopped_page_text(b.count, why));
    return;
  }
  webkit_web_view_load_uri(view, boot.c_str());
}

void retry_engine_page(Shell& shell) {
  WebKitWebView* view = shell.main_view;
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!view || (uri && !is_own_page(uri)) || shell.engine_address.empty() || !engine_alive(shell)) return;
  // The commander asked: the engine's page gets its tries again.
  Burst& b = burst();
  if (b.after) g_source_remove(b.after);
  b = Burst{};
  trace("retry " + shell.engine_address);
  webkit_web_view_load_uri(view, shell.engine_address.c_str());
}

void install_page_recovery(Shell& shell, WebKitWebView* view) {
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);
}

}  // namespace pelk
