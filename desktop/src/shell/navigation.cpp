#include "shell/navigation.h"

#include "shell/engine_address.h"
#include "shell/own_pages.h"
#include "shell/trace.h"

namespace pelk {
namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  NavigationChoice choice = choose_navigation(uri, shell->engine_origin);
  // A new window is never opened inside the shell.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && choice == NavigationChoice::Allow)
    choice = NavigationChoice::Refuse;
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
  return TRUE;
}

}  // namespace

NavigationChoice choose_navigation(std::string_view uri, std::string_view engine_origin) {
  std::string u(uri);
  if (is_own_page(u.c_str()) || uri == "about:blank" || uri == "about:srcdoc") return NavigationChoice::Allow;
  auto origin = url_origin(uri);
  if (!origin) return NavigationChoice::Refuse;
  if (!engine_origin.empty() && *origin == engine_origin) return NavigationChoice::Allow;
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
}

}  // namespace pelk
