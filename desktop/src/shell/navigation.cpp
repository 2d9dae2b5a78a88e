#include "shell/navigation.h"

#include "shell/engine_address.h"
#include "shell/engine_supervisor.h"
#include "shell/own_pages.h"
#include "shell/page_recovery.h"
#include "shell/trace.h"

namespace pelk {
namespace {

// Decided at each navigation: an engine whose process has ended has no origin.
NavigationChoice choose_for(Shell& shell, const std::string& uri) {
  std::string live = engine_alive(shell) ? shell.engine_origin : std::string();
  return choose_navigation(uri, live, shell.engine_origins);
}

void carry_out(WebKitPolicyDecision* decision, NavigationChoice choice, const std::string& uri) {
  switch (choice) {
    case NavigationChoice::Allow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationChoice::OpenInBrowser:
      trace("browser " + uri);
      (void)open_in_browser(uri);
      webkit_policy_decision_ignore(decision);
      break;
    case NavigationChoice::Refuse:
      trace("refused " + uri);
      webkit_policy_decision_ignore(decision);
      break;
  }
}

// A navigation action does not say which frame it is for, so one that would
// leave the shell's origins is let through to its response, which does: only a
// main-frame response is held back there. Frames of other origins may load in
// a page; they never reach the bridge.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    std::string uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    NavigationChoice choice = choose_for(*shell, uri);
    if (choice == NavigationChoice::Allow) return FALSE;
    carry_out(decision, choice, uri);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  NavigationChoice choice = choose_for(*shell, uri);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // A new window is never opened inside the shell.
    carry_out(decision, choice == NavigationChoice::Allow ? NavigationChoice::Refuse : choice, uri);
    return TRUE;
  }
  std::string_view scheme = std::string_view(uri).substr(0, uri.find(':'));
  if (webkit_navigation_action_is_redirect(action) && scheme != "http" && scheme != "https") {
    // A web server's answer leads to the web only: never to a file, nor to the shell's own pages.
    carry_out(decision, NavigationChoice::Refuse, uri);
    return TRUE;
  }
  if (choice == NavigationChoice::OpenInBrowser || scheme == "data" || scheme == "blob") {
    note_navigation(uri);
    webkit_policy_decision_use(decision);  // decided at the response, where the frame is known
    return TRUE;
  }
  if (choice == NavigationChoice::Allow) note_navigation(uri);
  carry_out(decision, choice, uri);
  return TRUE;
}

// No failed load leaves WebKit's error page in window main: that page would
// stand at the failed address, one of the shell's own or the engine's, with
// the bridge and no way back. A main-frame load of another origin that failed
// before any response (no network, refused) never met the response check: it
// goes to the browser as well, and the page that started it stays. Any other
// failure sends the window back to the engine's page or the boot page.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  trace(std::string("load failed ") + (uri ? uri : "") + ": " + (error ? error->message : ""));
  // A load that the policy held back or that was cancelled is not a failure: it shows nothing.
  if (error &&
      (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
       g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)))
    return FALSE;
  if (uri && (!error || error->domain != WEBKIT_POLICY_ERROR) &&
      choose_for(*shell, uri) == NavigationChoice::OpenInBrowser) {
    trace(std::string("browser ") + uri);
    (void)open_in_browser(uri);
    return TRUE;
  }
  recover_main_page(*shell, "its load failed", uri && dead_end_name(uri).empty());
  return TRUE;
}

}  // namespace

NavigationChoice choose_navigation(std::string_view uri, std::string_view engine_origin,
                                   const std::vector<std::string>& engine_origins) {
  std::string u(uri);
  if (is_own_page(u.c_str()) || uri == "about:blank" || uri == "about:srcdoc") return NavigationChoice::Allow;
  auto origin = url_origin(uri);
  if (!origin) return NavigationChoice::Refuse;
  if (!engine_origin.empty() && *origin == engine_origin) return NavigationChoice::Allow;
  for (const std::string& former : engine_origins) {
    if (*origin == former) return NavigationChoice::Refuse;
  }
  return NavigationChoice::OpenInBrowser;
}

Status open_in_browser(const std::string& uri) {
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return {};
  Error e(err ? err->message : "Can't open the link.");
  if (err) g_error_free(err);
  return e;
}

void install_navigation_policy(Shell& shell, WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &shell);
}

}  // namespace pelk
