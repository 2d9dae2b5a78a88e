// The own pages in a real web view (WebKitGTK on a private Xvfb display), served
// through the own-page scheme with their policy: the policy admits what the pages need
// and refuses the rest, and the boot script runs.
#include <gtest/gtest.h>

#include <set>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "context/app_config.h"
#include "context/page_response.h"
#include "support/wait_until.h"

namespace pelk {
namespace {

// The table the scheme handler serves from; a test may swap in a smaller one.
std::vector<PageAsset> g_table;
// Script hashes passed with the table to build each response; reset from embedded_script_hashes
// before every test.
std::vector<std::string> g_hashes;

// Scheme handler: looks the request path up in g_table. A miss finishes the request with a
// not-found error; a hit serves the body with its content type and, when one is set, the policy
// header.
void serve(WebKitURISchemeRequest* req, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  std::optional<PageResponse> r = own_page_response_from(g_table, g_hashes, path ? path : "");
  if (!r) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found.");
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  // g_bytes_new copies the body, so r may go out of scope before WebKit reads the stream.
  GBytes* bytes = g_bytes_new(r->body.data(), r->body.size());
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, gint64(r->body.size()));
  webkit_uri_scheme_response_set_content_type(resp, r->content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // An empty csp sends no header, so the page is then served without a policy.
  if (!r->csp.empty()) soup_message_headers_append(h, "Content-Security-Policy", r->csp.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(in);
  g_bytes_unref(bytes);
}

// Runs the default GLib main context until done() holds or timeout_ms pass, sleeping 2 ms whenever
// no event was pending rather than spinning; returns whether done() held.
template <class F>
bool spin_until(F done, int timeout_ms) {
  gint64 end = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
  while (!done()) {
    if (g_get_monotonic_time() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

class PagesInWebView : public ::testing::Test {
 protected:
  // Runs once for the suite. Without DISPLAY it starts Xvfb and waits up to 15 s for it to write
  // its display number. It then initialises GTK and registers the own-page scheme, marked secure,
  // on the default web context. Any failure leaves why_ set, and every test then fails with that
  // text.
  static void SetUpTestSuite() {
    if (!getenv("DISPLAY")) {
      // A private display; Xvfb writes its number to our pipe once it is ready.
      SpawnOptions o;
      o.argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x900x24"};
      o.pipe_stdout = true;
      Result<Child> c = spawn_process(o);
      if (!c) {
        why_ = "Xvfb didn't start (" + c.error().full() + "): scripts/setup installs it, with the Debian package xvfb";
        return;
      }
      xvfb_ = c->pid;
      std::string num;
      pollfd p{c->out_fd, POLLIN, 0};
      gint64 end = g_get_monotonic_time() + 15'000'000;
      // Reads until a newline arrives, the pipe closes or the deadline passes; poll gives up every
      // 200 ms so the deadline keeps being checked.
      while (num.find('\n') == std::string::npos && g_get_monotonic_time() < end) {
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[32];
        ssize_t n = read(c->out_fd, buf, sizeof buf);
        if (n <= 0) break;
        num.append(buf, size_t(n));
      }
      close(c->out_fd);
      if (num.find('\n') == std::string::npos) {
        why_ = "Xvfb gave no display within 15 s";
        return;
      }
      // The text before the newline becomes the display name, so "1\n" gives ":1".
      setenv("DISPLAY", (":" + num.substr(0, num.find('\n'))).c_str(), 1);
    }
    // Forces the X11 backend so GTK opens the X display set above.
    setenv("GDK_BACKEND", "x11", 1);
    if (!gtk_init_check(nullptr, nullptr)) {
      why_ = std::string("GTK can't open the display ") + getenv("DISPLAY");
      return;
    }
    WebKitWebContext* ctx = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(ctx, kOwnPageScheme, serve, nullptr, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    // Registered as secure, so WebKit treats pages from the scheme as secure ones.
    webkit_security_manager_register_uri_scheme_as_secure(sm, kOwnPageScheme);
    why_.clear();
  }

  // Stops and reaps the Xvfb this suite started; with a display inherited from the environment
  // xvfb_ stays -1 and nothing is killed.
  static void TearDownTestSuite() {
    if (xvfb_ > 0) {
      kill_process_group(xvfb_, SIGTERM);
      wait_process(xvfb_);
    }
  }

  // Each test starts from the full embedded table and hashes, undoing any earlier test that
  // trimmed g_table.
  void SetUp() override {
    if (!why_.empty()) GTEST_FAIL() << why_;
    g_table.assign(embedded_page_assets().begin(), embedded_page_assets().end());
    g_hashes = embedded_script_hashes();
  }

  // Destroying the window also destroys the view inside it.
  void TearDown() override {
    if (window_) gtk_widget_destroy(window_);
    window_ = nullptr;
  }

  // Opens one of the own pages and waits until it has loaded.
  void open(const std::string& page) {
    // An offscreen window lets the page lay out and render without a visible window on the
    // display.
    window_ = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window_), 1000, 700);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    bool loaded = false;
    // The unary + turns the captureless lambda into a plain function pointer for G_CALLBACK.
    // loaded lives on this stack frame, so the handler is disconnected by that data pointer before
    // open returns.
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                       if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                     }),
                     &loaded);
    webkit_web_view_load_uri(view_, (std::string(kOwnPageOrigin) + "/" + page).c_str());
    // An ASSERT failure here returns only from open; the calling test goes on.
    ASSERT_TRUE(spin_until([&] { return loaded; }, test::kEventWaitMs)) << page << " did not load";
    g_signal_handlers_disconnect_matched(view_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &loaded);
  }

  // Runs a script in the page and returns its value as JSON.
  Json eval(const std::string& js) {
    struct Out { bool done = false; std::string text; } out;
    webkit_web_view_evaluate_javascript(
        view_, ("JSON.stringify((function(){" + js + "})())").c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* o, GAsyncResult* res, gpointer p) {
          auto* out = static_cast<Out*>(p);
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(o), res, &err);
          if (v) {
            char* s = jsc_value_to_string(v);
            out->text = s;
            g_free(s);
            g_object_unref(v);
          } else {
            out->text = "\"script error\"";
            g_clear_error(&err);
          }
          out->done = true;
        },
        &out);
    EXPECT_TRUE(spin_until([&] { return out.done; }, test::kEventWaitMs));
    return parse_json(out.text).value_or(Json());
  }

  // Polls `js` until it returns true.
  bool wait_for(const std::string& js, int timeout_ms = test::kEventWaitMs) {
    gint64 end = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    while (g_get_monotonic_time() < end) {
      if (eval("return !!(" + js + ");") == Json(true)) return true;
      // The predicate is never true, so this spins the main loop for a full 50 ms, letting page
      // work proceed between polls.
      spin_until([] { return false; }, 50);
    }
    return false;
  }

  // -1 until this process starts Xvfb itself.
  static inline pid_t xvfb_ = -1;
  static inline std::string why_ = "the display was never set up";  // empty once it is
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

// Boot page: the picture loads at 104 px wide, the styled body lays out as grid, and the status
// text is one of the script's lines. Afterwards, setting an error text must switch the page to its
// error layout.
TEST_F(PagesInWebView, BootPageLoadsItsPartsAndRunsItsScript) {
  open("index.html");
  ASSERT_TRUE(wait_for("document.getElementById('pic').complete"));
  Json r = eval(R"(
    var pic = document.getElementById('pic');
    return {pic: pic.naturalWidth, missing: pic.classList.contains('missing'),
            styled: getComputedStyle(document.body).display,
            msg: document.getElementById('msg').textContent};)");
  EXPECT_EQ(r["pic"], 104);
  EXPECT_EQ(r["missing"], false);
  EXPECT_EQ(r["styled"], "grid") << "the page's style element carries the nonce";
  // The first status line, or a later one on a machine slow enough to let
  // the script's 1.4 s tick pass before this look.
  const std::set<std::string> lines = {"Waking the squad…", "Checking the perimeter…", "Loading weapons…",
                                       "Listening to the trees…"};
  EXPECT_TRUE(lines.count(r["msg"].get<std::string>())) << r["msg"];
  // The font check runs only when the table embeds the font asset.
  if (page_asset("/pixel.woff2")) {
    EXPECT_TRUE(wait_for("document.fonts.check('700 46px Pixel') && document.fonts.status == 'loaded'"));
  }
  // The script's tick must reach the second status line.
  EXPECT_TRUE(wait_for("document.getElementById('msg').textContent == 'Checking the perimeter…'"));

  // The error text holds two line breaks in a row; the page must add err to body, show the
  // actions, hide the bar, and keep the text over at least three lines.
  eval("document.getElementById('msg').textContent = 'The engine wouldn\\'t start.\\n\\nSee the log.'; return 0;");
  ASSERT_TRUE(wait_for("document.body.classList.contains('err')"));
  r = eval(R"(
    var msg = document.getElementById('msg');
    return {actions: getComputedStyle(document.querySelector('.actions')).display,
            bar: getComputedStyle(document.querySelector('.bar')).display,
            lines: Math.round(msg.getBoundingClientRect().height / parseFloat(getComputedStyle(msg).lineHeight))};)");
  EXPECT_EQ(r["actions"], "flex");
  EXPECT_EQ(r["bar"], "none");
  EXPECT_GE(r["lines"].get<int>(), 3) << "line breaks kept";
}

// Injects an inline script, a script from another host, three fetches and a WebSocket, and records
// each securitypolicyviolation as the directive's first word plus the blocked URI.
TEST_F(PagesInWebView, PolicyRefusesForeignScriptsAndConnections) {
  open("index.html");
  // A real closed port on 127.0.0.1 is admitted by the policy (the load itself fails).
  Json r = eval(R"(
    window.__refused = [];
    document.addEventListener('securitypolicyviolation', function (e) {
      window.__refused.push(e.violatedDirective.split('-')[0] + ' ' + e.blockedURI);
    });
    var inline = document.createElement('script');
    inline.textContent = 'window.__inline = 1;';
    document.head.appendChild(inline);
    var foreign = document.createElement('script');
    foreign.src = 'http://127.0.0.2:45821/x.js';
    document.head.appendChild(foreign);
    window.__done = 0;
    ['http://127.0.0.2:45821/', 'http://localhost:45821/', 'http://127.0.0.1:45821/'].forEach(function (u) {
      fetch(u).then(function () {}, function () {}).then(function () { window.__done++; });
    });
    try { new WebSocket('ws://127.0.0.2:45821/'); } catch (e) {}
    return 0;)");
  ASSERT_TRUE(wait_for("window.__done == 3"));
  ASSERT_TRUE(wait_for("window.__refused.length >= 5")) << "refusals are reported";
  // Both lists are sorted, so the order in which refusals are reported does not matter.
  r = eval("return {inline: window.__inline || 0, refused: window.__refused.sort()};");
  EXPECT_EQ(r["inline"], 0) << "inline script ran";
  std::vector<std::string> refused = r["refused"].get<std::vector<std::string>>();
  std::vector<std::string> want = {"connect http://127.0.0.2:45821/", "connect http://localhost:45821/",
                                   "connect ws://127.0.0.2:45821/", "script inline",
                                   "script http://127.0.0.2:45821/x.js"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(refused, want);
}

TEST_F(PagesInWebView, WithoutThePictureThePagesShowTheMark) {
  // With the picture gone from the served table, its request ends in the not-found error, and both
  // pages must fall back to their missing-picture look.
  std::erase_if(g_table, [](const PageAsset& a) { return a.path == "/handshake.png"; });
  open("index.html");
  EXPECT_TRUE(wait_for("document.getElementById('pic').classList.contains('missing')"));
  EXPECT_EQ(eval("return getComputedStyle(document.querySelector('.dots')).display;"), "block");
  // Destroys the first window before the splash opens in a new one.
  TearDown();
  open("splash.html");
  EXPECT_TRUE(wait_for("document.body.classList.contains('bare')"));
  EXPECT_EQ(eval("return getComputedStyle(document.querySelector('.mark')).display;"), "flex");
}

// The splash shows the 104 px picture, and adding the out class must bring the body's opacity to
// 0.
TEST_F(PagesInWebView, SplashShowsThePictureAndFadesOnOut) {
  open("splash.html");
  ASSERT_TRUE(wait_for("document.getElementById('pic').complete"));
  EXPECT_EQ(eval("return document.getElementById('pic').naturalWidth;"), 104);
  EXPECT_EQ(eval("return document.body.classList.contains('bare');"), false);
  eval("document.body.classList.add('out'); return 0;");
  EXPECT_TRUE(wait_for("getComputedStyle(document.body).opacity == '0'"));
}

}  // namespace
}  // namespace pelk
