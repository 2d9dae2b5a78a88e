#include "shell/page_recovery.h"

#include <string>

#include "base/clock.h"
#include "shell/engine_supervisor.h"
#include "shell/own_pages.h"
#include "shell/trace.h"

namespace pelk {
namespace {

constexpr int64_t kBurstMs = 30000;
constexpr int kEngineTries = 2;  // engine pages in one burst before the boot page
constexpr int kAllTries = 4;     // any pages in one burst before the window is left alone

// Recoveries of the current burst: the count, and when it began. Main loop only.
struct Burst {
  int count = 0;
  int64_t began = 0;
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

}  // namespace

void recover_main_page(Shell& shell, std::string_view why) {
  WebKitWebView* view = shell.main_view;
  if (!view) return;
  Burst& b = burst();
  int64_t now = steady_ms();
  if (b.count == 0 || now - b.began > kBurstMs) b = Burst{0, now};
  ++b.count;
  std::string target;
  if (b.count <= kEngineTries && engine_alive(shell) && !shell.engine_address.empty()) {
    target = shell.engine_address;
  } else if (b.count <= kAllTries) {
    target = own_page_address("index.html");
  } else {
    trace("recover gave up (" + std::string(why) + ")");
    return;
  }
  trace("recover " + target + " (" + std::string(why) + ")");
  webkit_web_view_load_uri(view, target.c_str());
}

void install_page_recovery(Shell& shell, WebKitWebView* view) {
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);
}

}  // namespace pelk
