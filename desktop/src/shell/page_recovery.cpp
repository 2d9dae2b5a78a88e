#include "shell/page_recovery.h"

#include <string>

#include "base/clock.h"
#include "shell/engine_address.h"
#include "shell/engine_supervisor.h"
#include "shell/failure_page.h"
#include "shell/own_pages.h"
#include "shell/trace.h"

namespace pelk {
namespace {

constexpr int64_t kBurstMs = 30000;
constexpr int kEngineTries = 2;  // ends of the engine's page in one burst that reload it
constexpr int kAllTries = 4;     // recoveries in one burst before the window waits for the burst to pass

// Recoveries of the current burst: how many, how many of them followed an end
// of the engine's page and what ended it the last time, when the burst began,
// and the timer that recovers once more when it has passed (0: none). Main loop only.
struct Burst {
  int count = 0;
  int engine_ends = 0;
  std::string last_engine_end;
  int64_t began = 0;
  guint after = 0;
};

Burst& burst() {
  static Burst b;
  return b;
}

// Where the last navigation that the policy let go was headed, and where the
// main frame's load under way is headed ("" when none is). Main loop only.
std::string& last_navigation() {
  static std::string uri;
  return uri;
}
std::string& loading_toward() {
  static std::string uri;
  return uri;
}

bool engine_up(Shell& shell) { return engine_alive(shell) && !shell.engine_address.empty(); }

std::string_view scheme_of(std::string_view uri) {
  size_t colon = uri.find(':');
  return colon == std::string_view::npos ? std::string_view() : uri.substr(0, colon);
}

// What ended the main view's web process, as the failure text tells it.
std::string termination_text(const Shell& shell, WebKitWebProcessTerminationReason reason) {
  // A site of another origin whose answer redirects where no page of the
  // window may go (a file) has WebKit end the web process before the policy
  // hears of the redirect: the main frame is still on its way to that site.
  if (auto site = url_origin(loading_toward()); site && *site != shell.engine_origin) return "a redirect from " + *site;
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "its web process crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "its web process ran out of memory";
    default:
      return "its web process ended";
  }
}

// Whether `uri` (the main view's address when its page ended) is a page of the
// engine, or one on its way from it: anything but the program's own pages and
// about: pages.
bool engine_side(const char* uri) { return uri && dead_end_name(uri).empty(); }

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (view != shell->main_view) return;
  // Ended on purpose (a dead engine's page): whoever ended it loads the next page.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  std::string why = termination_text(*shell, reason);
  loading_toward().clear();
  recover_main_page(*shell, why, engine_side(webkit_web_view_get_uri(view)));
}

// The main frame's loads: where one under way is headed is noted for the
// failure text, and a page that arrives at a dead end of its own is sent on
// (about:blank, or the boot page with no failure on its way: nothing will
// ever happen there).
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (event == WEBKIT_LOAD_STARTED) loading_toward() = last_navigation();
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED) loading_toward().clear();
  const char* uri = webkit_web_view_get_uri(view);
  if (event != WEBKIT_LOAD_COMMITTED || !uri) return;
  std::string dead_end = dead_end_name(uri);
  if (dead_end.empty() || failure_on_its_way()) return;
  if (engine_up(*shell)) {
    recover_main_page(*shell, "it went to " + dead_end, true);
  } else if (!is_own_page(uri) || (!shell->engine_starting.load() && has_last_failure())) {
    show_boot_page(*shell, "a page went to " + dead_end);
  }
}

// Past the last try the window is left as it is until the burst has passed;
// then it is recovered once more, which begins a new burst.
void recover_after_burst(Shell& shell, int64_t now) {
  Burst& b = burst();
  if (b.after) return;
  int64_t wait = b.began + kBurstMs - now + 1;
  b.after = g_timeout_add(static_cast<guint>(wait > 0 ? wait : 1), [](gpointer data) -> gboolean {
    burst().after = 0;
    recover_main_page(*static_cast<Shell*>(data), "the burst passed", false);
    return G_SOURCE_REMOVE;
  }, &shell);
}

}  // namespace

std::string stopped_page_text(int times, std::string_view why) {
  return "The engine is running, but its page in this window ended " + std::to_string(times) +
         " times within half a minute (the last time: " + std::string(why) +
         "), so PELK has stopped reloading it.\n\nTry again to load it once more.";
}

std::string dead_end_name(std::string_view uri) {
  std::string bare(uri.substr(0, uri.find_first_of("?#")));
  if (scheme_of(bare) == "about") return bare;
  if (!is_own_page(bare.c_str())) return "";
  return bare == own_page_address("index.html") ? "the boot page" : bare;
}

void recover_main_page(Shell& shell, std::string_view why, bool engine_page) {
  WebKitWebView* view = shell.main_view;
  if (!view) return;
  Burst& b = burst();
  int64_t now = steady_ms();
  if (b.count == 0 || now - b.began > kBurstMs) b = Burst{0, 0, "", now, b.after};
  ++b.count;
  if (engine_page) {
    ++b.engine_ends;
    b.last_engine_end = why;
  }
  if (b.count > kAllTries) {
    trace("recover gave up (" + std::string(why) + ")");
    recover_after_burst(shell, now);
    return;
  }
  if (!engine_up(shell)) {
    show_boot_page(shell, why);
    return;
  }
  if (b.engine_ends <= kEngineTries) {
    trace("recover " + shell.engine_address + " (" + std::string(why) + ")");
    webkit_web_view_load_uri(view, shell.engine_address.c_str());
    return;
  }
  // The boot page alone would wait for an engine that is already up: its
  // failure state says what happened and offers to load the engine's page.
  // The engine's log knows nothing of its page, so it isn't offered.
  trace("recover " + own_page_address("index.html") + " (" + std::string(why) + ")");
  load_failure_page(shell, stopped_page_text(b.engine_ends, b.last_engine_end), /*offer_log=*/false);
}

void note_navigation(std::string_view uri) { last_navigation() = std::string(uri); }

void show_boot_page(Shell& shell, std::string_view why) {
  if (!shell.main_view) return;
  std::string boot = own_page_address("index.html");
  trace("recover " + boot + " (" + std::string(why) + ")");
  // Nothing will start by itself: the last failure keeps its way out.
  if (!shell.engine_starting.load() && show_last_failure(shell)) return;
  webkit_web_view_load_uri(shell.main_view, boot.c_str());
}

void retry_engine_page(Shell& shell) {
  WebKitWebView* view = shell.main_view;
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!view || (uri && !is_own_page(uri)) || !engine_up(shell)) return;
  // The commander asked: the engine's page gets its tries again.
  Burst& b = burst();
  if (b.after) g_source_remove(b.after);
  b = Burst{};
  trace("retry " + shell.engine_address);
  webkit_web_view_load_uri(view, shell.engine_address.c_str());
}

void install_page_recovery(Shell& shell, WebKitWebView* view) {
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);
}

}  // namespace pelk
