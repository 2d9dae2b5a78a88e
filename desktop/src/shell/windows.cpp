/*
 * Builds the splash and main windows around WebKit views that share one ephemeral context, and
 * reveals the main window. create_windows runs on the main loop and fills the Shell's window
 * fields; the destroy handler clears them, so later main-loop work checks for null. The first
 * reveal starts a detached thread that waits out the splash minimum, shows the main window, fades
 * the splash and then destroys it. Other callers post their window work to the main loop with
 * on_main.
 */
#include "shell/windows.h"

#include <chrono>
#include <thread>

#include "base/clock.h"
#include "shell/command_bridge.h"
#include "shell/failure_page.h"
#include "shell/main_thread.h"
#include "shell/navigation.h"
#include "shell/own_pages.h"
#include "shell/page_recovery.h"
#include "shell/program_icon.h"
#include "shell/trace.h"

namespace pelk {
namespace {

// Marks the main page as shown; reveal runs it again on each later call.
constexpr char kShownScript[] = "document.documentElement.classList.add('shown')";
// Starts the splash page's fade-out; the splash is destroyed splash_fade_ms later.
constexpr char kOutScript[] = "document.body.classList.add('out')";

void sleep_ms(int64_t ms) {
  // Zero or a negative wait skips the sleep: a 1500 ms minimum after 2000 ms gives -500 and no
  // wait.
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The one web context of the shell's views. Ephemeral: the engine's address
// carries its token, so no cache, cookie or storage of the views goes to disk.
WebKitWebContext* shell_web_context() {
  static WebKitWebContext* context = webkit_web_context_new_ephemeral();
  return context;
}

WebKitWebView* new_view(Shell& shell, const char* label) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_web_context(),
                                            "user-content-manager", content, nullptr));
  // The view holds the content manager now.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Page console output goes to stdout only while tracing is on.
  if (trace_on()) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  // The label names the view to the command bridge.
  install_command_bridge(shell, view, label);
  return view;
}

// Clears the matching Shell fields, so queued main-loop work and the reveal thread find null
// instead of a dead window.
void on_destroyed(GtkWidget* widget, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (GTK_WINDOW(widget) == shell->main) {
    shell->main = nullptr;
    shell->main_view = nullptr;
    trace("main destroyed");
  } else if (GTK_WINDOW(widget) == shell->splash) {
    shell->splash = nullptr;
    shell->splash_view = nullptr;
    trace("splash closed");
  }
}

gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
  // FALSE lets the default focus handling run as well.
  return FALSE;
}

GtkWindow* new_window(Shell& shell, WebKitWebView* view, int width, int height) {
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(shell.app));
  gtk_window_set_title(window, "Pelk");
  gtk_window_set_default_size(window, width, height);
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = program_icon_pixbuf(shell.context->default_window_icon)) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Passes &shell as the handler's data, so the Shell has to outlive its windows.
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroyed), &shell);
  return window;
}

GtkWindow* create_splash(Shell& shell) {
  WebKitWebView* view = new_view(shell, "splash");
  GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  GtkWindow* window = new_window(shell, view, 380, 380);
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
  // Transparency needs the clear view background, an RGBA visual (when the screen has one) and an
  // app-paintable window together.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window), rgba);
  gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  gtk_window_set_focus_on_map(window, FALSE);
  // The splash never takes focus from other windows.
  gtk_window_set_accept_focus(window, FALSE);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_SPLASHSCREEN);
  shell.splash = window;
  shell.splash_view = view;
  webkit_web_view_load_uri(view, own_page_address("splash.html").c_str());
  gtk_widget_show_all(GTK_WIDGET(window));
  return window;
}

// The boot page's background (#0B0D0A) on the window itself, so that the
// theme's colour never shows before the page first paints.
void paint_boot_background(GtkWindow* window) {
  // Built once and shared by every main window.
  static GtkCssProvider* css = [] {
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p, "window.pelk-main { background-color: #0B0D0A; }", -1, nullptr);
    return p;
  }();
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(window));
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_style_context_add_class(style, "pelk-main");
}

void create_main(Shell& shell, bool visible) {
  WebKitWebView* view = new_view(shell, "main");
  // The same colour as paint_boot_background, given as fractions of 255.
  GdkRGBA dark = {11 / 255.0, 13 / 255.0, 10 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &dark);
  GtkWindow* window = new_window(shell, view, 1360, 860);
  paint_boot_background(window);
  GdkGeometry min = {};
  min.min_width = 980;
  min.min_height = 640;
  gtk_window_set_geometry_hints(window, nullptr, &min, GDK_HINT_MIN_SIZE);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  shell.main = window;
  shell.main_view = view;
  install_navigation_policy(shell, view);
  install_page_recovery(shell, view);
  watch_boot_page_loads(shell, view);
  webkit_web_view_load_uri(view, own_page_address("index.html").c_str());
  // The view is shown even when the window is not, so showing the window later also shows the
  // page.
  gtk_widget_show(GTK_WIDGET(view));
  // Visible at once only without a splash; otherwise reveal shows it.
  if (visible) {
    gtk_widget_show(GTK_WIDGET(window));
    trace("main shown");
  }
}

// Body of the one reveal thread.
void reveal_main(Shell* shell) {
  if (shell->splash_shown_at) {
    // Example: a 1200 ms minimum with the splash shown 300 ms ago sleeps 900 ms; a backwards clock
    // counts as 0.
    int64_t since = steady_ms() - *shell->splash_shown_at;
    if (since < 0) since = 0;
    sleep_ms(shell->timings.splash_min_ms - since);
  }
  bool had_splash = false;
  on_main([shell] {
    if (shell->main) {
      gtk_widget_show(GTK_WIDGET(shell->main));
      gtk_window_present(shell->main);
      run_script(shell->main_view, kShownScript);
      trace("main shown");
    }
  });
  // Waits for the main loop so had_splash is set before the thread decides whether to sleep.
  on_main_wait([shell, &had_splash] {
    had_splash = shell->splash != nullptr;
    if (had_splash) {
      run_script(shell->splash_view, kOutScript);
      trace("splash out");
    }
  });
  if (!had_splash) return;
  sleep_ms(shell->timings.splash_fade_ms);
  // Destroyed rather than asked to close: while a modal dialog (the folder
  // picker) holds the grab, GTK drops a close request to any other window.
  on_main([shell] {
    if (shell->splash) gtk_widget_destroy(GTK_WIDGET(shell->splash));
  });
}

}  // namespace

void run_script(WebKitWebView* view, const std::string& script) {
  if (!view) return;
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool window_minimized(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // A window without a GdkWindow (not realized) counts as not minimized.
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

Status create_windows(Shell& shell) {
  register_own_pages(shell_web_context());
  // The test variable skips the splash.
  bool splash = std::getenv("PELK_TEST_NO_SPLASH") == nullptr;
  if (splash && create_splash(shell)) {
    shell.splash_shown_at = steady_ms();
    trace("splash shown");
  }
  create_main(shell, shell.splash == nullptr);
  if (!shell.main) return Error("Can't create the main window.");
  return {};
}

void reveal(Shell& shell) {
  // The exchange lets only the first call start the reveal thread; later calls just mark the page
  // as shown again.
  if (!shell.revealed.exchange(true)) {
    trace("reveal");
    std::thread(reveal_main, &shell).detach();
    return;
  }
  on_main([&shell] {
    if (shell.main_view) run_script(shell.main_view, kShownScript);
  });
}

void reveal_failure(Shell& shell) {
  // Before any reveal, the normal reveal also shows the failure.
  if (!shell.revealed.load()) {
    reveal(shell);
    return;
  }
  show_main_window(shell);
}

void show_main_window(Shell& shell) {
  on_main([&shell] {
    if (!shell.main) return;
    gtk_window_deiconify(shell.main);
    gtk_widget_show(GTK_WIDGET(shell.main));
    gtk_window_present(shell.main);
    trace("main shown");
  });
}

void toggle_main_window(Shell& shell) {
  on_main([&shell] {
    // A missing, hidden or minimized window is shown; show_main_window posts one more main-loop
    // task to do it.
    if (!shell.main || !gtk_widget_get_visible(GTK_WIDGET(shell.main)) || window_minimized(shell.main)) {
      show_main_window(shell);
      return;
    }
    gtk_widget_hide(GTK_WIDGET(shell.main));
    trace("main hidden");
  });
}

void reveal_watchdog(Shell& shell) {
  // Blocks the calling thread for the watchdog time before checking.
  sleep_ms(shell.timings.watchdog_ms);
  if (!shell.revealed.load()) {
    trace("watchdog");
    reveal(shell);
  }
}

}  // namespace pelk
