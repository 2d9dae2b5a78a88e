#include "shell/failure_page.h"

#include "base/json.h"
#include "shell/main_thread.h"
#include "shell/own_pages.h"
#include "shell/trace.h"
#include "shell/windows.h"

namespace pelk {
namespace {

// The failure script waiting for the boot page to finish loading. Main loop only.
std::string& pending_script() {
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
        " err: document.body ? document.body.classList.contains('err') : false})";
    webkit_web_view_evaluate_javascript(view, probe, -1, nullptr, nullptr, nullptr, traced_page_state, nullptr);
  }
}

// Loads the boot page in `view` with `script` waiting for it. Main loop only.
void load_boot_page_with(WebKitWebView* view, std::string script) {
  pending_script() = std::move(script);
  webkit_web_view_load_uri(view, own_page_address("index.html").c_str());
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED) boot_page_ready() = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (const char* uri = webkit_web_view_get_uri(view)) trace(std::string("loaded ") + uri);
  boot_page_ready() = is_own_page(webkit_web_view_get_uri(view));
  std::string& waiting = pending_script();
  if (waiting.empty() || !is_own_page(webkit_web_view_get_uri(view))) return;
  std::string script = std::move(waiting);
  waiting.clear();
  deliver(view, script);
}

}  // namespace

std::string failure_script(std::string_view text) {
  return "document.getElementById('msg').textContent = " + dump_json(Json(std::string(text)));
}

void show_failure(Shell& shell, const std::string& text) {
  std::string script = failure_script(text);
  on_main([&shell, script, text] {
    trace("failure " + dump_json(Json(text)));
    WebKitWebView* view = shell.main_view;
    if (!view) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || is_own_page(uri)) {
      if (!boot_page_ready()) {
        pending_script() = script;  // the boot page is still on its way
      } else {
        pending_script().clear();
        deliver(view, script);
      }
      return;
    }
    load_boot_page_with(view, script);
  });
}

void load_failure_page(Shell& shell, const std::string& text) {
  trace("failure " + dump_json(Json(text)));
  if (!shell.main_view) return;
  load_boot_page_with(shell.main_view, failure_script(text));
}

void watch_boot_page_loads(Shell& shell, WebKitWebView* view) {
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);
}

}  // namespace pelk
