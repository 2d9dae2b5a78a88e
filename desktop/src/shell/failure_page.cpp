#include "shell/failure_page.h"

#include <filesystem>
#include <system_error>

#include "base/json.h"
#include "shell/main_thread.h"
#include "shell/own_pages.h"
#include "shell/paths.h"
#include "shell/trace.h"
#include "shell/windows.h"

namespace pelk {
namespace {

// The failure script waiting for the boot page to finish loading. Main loop only.
std::string& pending_script() {
  static std::string script;
  return script;
}

// The display script of the engine's last failure ("" when none). Main loop only.
std::string& last_failure() {
  static std::string script;
  return script;
}

// Whether the boot page in window main has finished loading. Main loop only.
bool& boot_page_ready() {
  static bool ready = false;
  return ready;
}

void traced_page_state(GObject* view, GAsyncResult* result, gpointer) {
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (!value) return;
  char* text = jsc_value_to_string(value);
  trace(std::string("page ") + (text ? text : ""));
  g_free(text);
  g_object_unref(value);
}

void deliver(WebKitWebView* view, const std::string& script) {
  run_script(view, script);
  if (trace_on()) {
    // What the page shows after the text went in (the tests read this).
    const char* probe =
        "JSON.stringify({msg: (document.getElementById('msg') || {}).textContent ?? null,"
        " err: document.body ? document.body.classList.contains('err') : false,"
        " log: (document.getElementById('log') || {}).hidden === false})";
    webkit_web_view_evaluate_javascript(view, probe, -1, nullptr, nullptr, nullptr, traced_page_state, nullptr);
  }
}

// Loads the boot page in `view` with `script` waiting for it. Main loop only.
void load_boot_page_with(WebKitWebView* view, std::string script) {
  pending_script() = std::move(script);
  webkit_web_view_load_uri(view, own_page_address("index.html").c_str());
}

// Whether the main frame's load under way is one of the program's own pages.
// Main loop only.
bool& own_page_loading() {
  static bool own = false;
  return own;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED) {
    boot_page_ready() = false;
    own_page_loading() = is_own_page(webkit_web_view_get_uri(view));
    // The window goes elsewhere: a failure waiting for the boot page would
    // otherwise land on a later one that it doesn't belong to.
    if (!own_page_loading()) pending_script().clear();
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (const char* uri = webkit_web_view_get_uri(view)) trace(std::string("loaded ") + uri);
  // A load cut short by a new one ends after the view already names the new
  // address: only a load that began on an own page has the boot page ready.
  boot_page_ready() = own_page_loading() && is_own_page(webkit_web_view_get_uri(view));
  own_page_loading() = false;
  std::string& waiting = pending_script();
  if (waiting.empty() || !boot_page_ready()) return;
  std::string script = std::move(waiting);
  waiting.clear();
  deliver(view, script);
}

}  // namespace

std::string failure_script(std::string_view text) {
  return "document.getElementById('msg').textContent = " + dump_json(Json(std::string(text)));
}

std::string failure_display_script(std::string_view text, bool offer_log) {
  return std::string("document.getElementById('log').hidden = ") + (offer_log ? "false" : "true") + ";\n" +
         failure_script(text);
}

void show_failure(Shell& shell, const std::string& text) {
  // "Open the log" would only say there is none: a failure before the log was made.
  auto paths = engine_paths();
  std::error_code ec;
  bool log_there = paths && std::filesystem::is_regular_file(paths->log(), ec);
  std::string script = failure_display_script(text, log_there);
  on_main([&shell, script, text] {
    trace("failure " + dump_json(Json(text)));
    last_failure() = script;
    WebKitWebView* view = shell.main_view;
    if (!view) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || is_own_page(uri)) {
      if (boot_page_ready()) {
        pending_script().clear();
        deliver(view, script);
        return;
      }
      if (webkit_web_view_is_loading(view)) {
        pending_script() = script;  // the boot page is still on its way
        return;
      }
    }
    // Another page, or a boot page that no load of the shell's brought: a new one.
    load_boot_page_with(view, script);
  });
}

void load_failure_page(Shell& shell, const std::string& text, bool offer_log) {
  trace("failure " + dump_json(Json(text)));
  if (!shell.main_view) return;
  load_boot_page_with(shell.main_view, failure_display_script(text, offer_log));
}

bool show_last_failure(Shell& shell) {
  if (last_failure().empty() || !shell.main_view) return false;
  load_boot_page_with(shell.main_view, last_failure());
  return true;
}

bool has_last_failure() { return !last_failure().empty(); }

void forget_failure() { last_failure().clear(); }

bool failure_on_its_way() { return !pending_script().empty(); }

void watch_boot_page_loads(Shell& shell, WebKitWebView* view) {
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);
}

}  // namespace pelk
