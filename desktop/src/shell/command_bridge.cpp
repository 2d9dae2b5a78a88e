/*
 * Connects page scripts to shell commands through a WebKit message handler that can reply. In the
 * page's world, window.pelk.invoke sends each call as a 'pelk-bridge-call' DOM event carrying a
 * numbered id. The script in the bridge's own world posts that call to the "pelk" handler and
 * answers with a 'pelk-bridge-reply' event bearing the same id. on_message parses the posted JSON,
 * checks it with the command authority and runs the handler. It completes the held reply through
 * answer, which also frees the pending record.
 */
#include "shell/command_bridge.h"

#include "base/json.h"
#include "context/command_authority.h"
#include "shell/engine_supervisor.h"
#include "shell/page_commands.h"
#include "shell/trace.h"

namespace pelk {
namespace {

// The handler is registered for this world only, and the forwarding script is injected into it.
constexpr char kWorld[] = "pelk-bridge";
constexpr char kHandler[] = "pelk";

// Per-view user data: the label "main" selects the main window and view, and any other label
// selects the splash.
struct BridgeView {
  Shell* shell;
  std::string label;
};

// References on the reply and its JS context, taken in on_message and dropped by answer; it is
// kept on the heap so a handler may answer after the signal returns.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// On success the value is serialised and returned as a JS string, which the world script turns
// back into a value with JSON.parse. On failure the error's full text becomes the rejection
// message. p is deleted here, so it must not be used afterwards.
void answer(PendingReply* p, const Result<Json>& result) {
  if (result.ok()) {
    JSCValue* value = jsc_value_new_string(p->context, dump_json(result.value()).c_str());
    webkit_script_message_reply_return_value(p->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(p->reply, result.error().full().c_str());
  }
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  delete p;
}

// Every path returns TRUE, so the reply stays with this handler, which answers it now or later.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* bv = static_cast<BridgeView*>(data);
  Shell& shell = *bv->shell;
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  // A message that isn't a string is parsed as empty text; without a parse, the key is empty and
  // args is an empty object.
  char* raw = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
  auto parsed = parse_json(raw ? raw : "");
  g_free(raw);
  std::string key = parsed ? json_string(*parsed, "cmd").value_or("") : "";
  Json args = parsed && parsed->is_object() && parsed->contains("args") ? (*parsed)["args"] : Json::object();
  // An explicit "args": null is treated like a missing one, so the handler gets {} in both cases.
  if (args.is_null()) args = Json::object();

  WebKitWebView* view = bv->label == "main" ? shell.main_view : shell.splash_view;
  GtkWindow* window = bv->label == "main" ? shell.main : shell.splash;
  PageCall call;
  call.key = key;
  call.window = bv->label;
  call.webview = bv->label;
  // A missing view, or one with no URI yet, gives the origin of empty text.
  call.origin = page_origin(view ? (webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "") : "");
  call.main_frame = true;  // the bridge is injected into top frames only
  // An engine page is trusted while its engine runs: once the process has
  // ended, whatever answers at its port is another program.
  uint16_t engine_port = engine_alive(shell) ? shell.engine_port.load() : 0;
  // The port is passed as 0 once the engine has ended, so a page at the old engine's port is
  // checked without a live engine behind it.
  auto allowed = shell.context->authority.check(call, engine_port);
  if (trace_on()) trace("call " + dump_json(Json{{"cmd", key}, {"ok", allowed.ok()}, {"window", bv->label}}));
  // A refused call rejects with the authority's text and never reaches a handler.
  if (!allowed) {
    answer(pending, Error(allowed.error().text));
    return TRUE;
  }
  CommandCall cc{key, args, window};
  // The callback may run after on_message returns; it captures only the pending pointer, which
  // answer frees.
  bool handled = invoke_handler(shell, cc, [pending](Result<Json> r) { answer(pending, r); });
  // When no handler takes the key, the call rejects with "Command <key> not found".
  if (!handled) answer(pending, Error("Command " + key + " not found"));
  return TRUE;
}

}  // namespace

// Does nothing when window.pelk already exists. Each call gets the next id, and its resolve and
// reject wait in the map until a reply with that id arrives. Replies that aren't strings, don't
// parse or carry an unknown id are dropped. window.pelk is a frozen, non-enumerable property.
const std::string& page_bridge_script() {
  static const std::string script = R"JS((() => {
  if (window.pelk) return;
  let next = 0;
  const waiting = new Map();
  document.addEventListener('pelk-bridge-reply', (e) => {
    if (typeof e.detail !== 'string') return;
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    const w = waiting.get(m.id);
    if (!w) return;
    waiting.delete(m.id);
    if (m.ok) w.resolve(m.value); else w.reject(m.error);
  });
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = ++next;
    waiting.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent('pelk-bridge-call',
      { detail: JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args }) }));
  });
  Object.defineProperty(window, 'pelk', { value: Object.freeze({ invoke }), enumerable: false });
})();)JS";
  return script;
}

// A call's undefined result becomes null, and a rejection becomes its message text. A
// primary-button press inside a [data-pelk-drag-region] element, but not on a form control, link
// or editable element, posts start_dragging. When e.detail is 2, a double click, it posts
// internal_toggle_maximize instead.
const std::string& world_bridge_script() {
  static const std::string script = R"JS((() => {
  const handler = window.webkit.messageHandlers.pelk;
  const post = (cmd, args) => handler.postMessage(JSON.stringify({ cmd, args }))
    .then((text) => JSON.parse(text));
  const reply = (id, ok, value, error) => document.dispatchEvent(new CustomEvent('pelk-bridge-reply',
    { detail: JSON.stringify({ id, ok, value, error }) }));
  document.addEventListener('pelk-bridge-call', (e) => {
    if (typeof e.detail !== 'string') return;
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    post(m.cmd, m.args).then((v) => reply(m.id, true, v === undefined ? null : v, null),
      (err) => reply(m.id, false, null, err && err.message !== undefined ? String(err.message) : String(err)));
  });
  const skip = 'input, textarea, select, button, a, [contenteditable]';
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest('[data-pelk-drag-region]') || e.target.closest(skip)) return;
    post(e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging', {})
      .catch(() => {});
  });
})();)JS";
  return script;
}

// The destroy notify deletes bv when the signal connection goes. Both scripts are injected into
// top frames at document start. The content manager is given the scripts, so the local references
// are dropped right after adding them.
void install_command_bridge(Shell& shell, WebKitWebView* view, const char* label) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  auto* bv = new BridgeView{&shell, label};  // lives as long as the view's content manager
  g_signal_connect_data(content, "script-message-with-reply-received::pelk", G_CALLBACK(on_message), bv,
                        [](gpointer p, GClosure*) { delete static_cast<BridgeView*>(p); }, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, kWorld);
  WebKitUserScript* in_world = webkit_user_script_new_for_world(
      world_bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kWorld, nullptr, nullptr);
  WebKitUserScript* in_page =
      webkit_user_script_new(page_bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, in_world);
  webkit_user_content_manager_add_script(content, in_page);
  webkit_user_script_unref(in_world);
  webkit_user_script_unref(in_page);
}

}  // namespace pelk
