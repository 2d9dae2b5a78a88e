// What the desktop shell's tests share: a private X server (Xvfb) and session
// bus for each test, a temporary folder holding a copy of pelk_desktop with a
// fake engine beside it, the shell's trace, and D-Bus helpers for the tray.
#pragma once

#include <fcntl.h>
#include <gdk/gdk.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/process.h"
#include "support/wait_until.h"

// From GDK's X11 backend, declared here so that Xlib's macros stay out of the tests.
extern "C" GdkWindow* gdk_x11_window_foreign_new_for_display(GdkDisplay* display, unsigned long window);

namespace pelk::test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void spit(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

inline fs::path bin_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }
inline fs::path fake_folder() { return fs::path(PELK_TEST_SOURCE_DIR) / "fake_engine"; }

/// True when Xvfb can be run here.
inline bool have_xvfb() { return access("/usr/bin/Xvfb", X_OK) == 0; }

/// Fails the test without Xvfb, which scripts/setup installs.
#define PELK_NEED_XVFB()            \
  if (!::pelk::test::have_xvfb()) \
  GTEST_FAIL() << "Xvfb is not installed: scripts/setup installs it, with the Debian package xvfb"

/// Polls `pred` every 20 ms until it holds or `ms` have passed.
template <class Pred>
bool eventually(Pred pred, int64_t ms = kEventWaitMs) {
  return wait_until(pred, static_cast<int>(ms), 20);
}

/// One line of the shell's trace: milliseconds since its start and the event.
struct TraceLine {
  int64_t ms;
  std::string event;
};

/// The processes below `pid` (its children, theirs, and so on).
inline std::vector<pid_t> descendants(pid_t pid) {
  std::map<pid_t, pid_t> parent;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string stat = slurp(e.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    parent[std::atoi(e.path().filename().c_str())] = std::atoi(stat.c_str() + close + 4);
  }
  std::vector<pid_t> out{pid};
  for (size_t i = 0; i < out.size(); ++i)
    for (auto [child, up] : parent)
      if (up == out[i]) out.push_back(child);
  out.erase(out.begin());
  return out;
}

/// Ends every WebKit web process of the shell `shell`; how many there were.
inline int kill_web_processes(pid_t shell) {
  int n = 0;
  for (pid_t p : descendants(shell)) {
    if (slurp("/proc/" + std::to_string(p) + "/comm").rfind("WebKitWebProces", 0) != 0) continue;
    n += ::kill(p, SIGKILL) == 0;
  }
  return n;
}

/// A started helper process that the test owns; ended when dropped.
struct Owned {
  pid_t pid = -1;
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int st;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    pid = -1;
  }
  ~Owned() { stop(); }
};

inline std::string read_line(int fd, int64_t ms) {
  std::string line;
  int64_t end = steady_ms() + ms;
  char c;
  while (steady_ms() < end) {
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (n == 0) {
      break;
    }
  }
  return line;
}

/// A service on a test's bus, run on a thread of its own: it owns `name`,
/// serves one interface at `path` and records every call as
/// "<method> <arguments as GVariant text>".
class BusService {
 public:
  /// `reply` makes the answer for a method (null for none).
  BusService(const std::string& address, const std::string& name, const std::string& path, const std::string& xml,
             std::function<GVariant*(const std::string& method)> reply = nullptr)
      : reply_(std::move(reply)) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([=, this] {
      g_main_context_push_thread_default(ctx_);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
      GDBusConnection* c = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      GDBusInterfaceVTable vt = {};
      vt.method_call = [](GDBusConnection*, const char*, const char*, const char*, const char* method,
                          GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
        auto* self = static_cast<BusService*>(data);
        char* text = g_variant_print(params, FALSE);
        {
          std::lock_guard<std::mutex> lock(self->mu_);
          self->calls_.push_back(std::string(method) + " " + text);
        }
        g_free(text);
        g_dbus_method_invocation_return_value(inv, self->reply_ ? self->reply_(method) : nullptr);
      };
      g_dbus_connection_register_object(c, path.c_str(), info->interfaces[0], &vt, this, nullptr, nullptr);
      g_bus_own_name_on_connection(c, name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
      {
        std::lock_guard<std::mutex> lock(mu_);
        started_ = true;
      }
      g_main_loop_run(loop_);
      g_object_unref(c);
      g_dbus_node_info_unref(info);
      g_main_context_pop_thread_default(ctx_);
    });
    eventually(
        [&] {
          std::lock_guard<std::mutex> lock(mu_);
          return started_;
        },
        5000);
  }
  ~BusService() {
    g_main_context_invoke(ctx_, [](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::function<GVariant*(const std::string&)> reply_;
  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
  std::mutex mu_;
  bool started_ = false;               // GUARDED_BY(mu_)
  std::vector<std::string> calls_;     // GUARDED_BY(mu_)
};

/// The private desktop of one test and the shell running on it.
class Desktop {
 public:
  Desktop() {
    char tmpl[] = "/tmp/pelk-shell-test.XXXXXX";
    dir = mkdtemp(tmpl);
    for (const char* d : {"xdg", "config", "home", "run", "state", "xdg/applications"}) fs::create_directories(dir / d);
    ::chmod((dir / "run").c_str(), 0700);
    start_xvfb();
    start_bus();
    write_fake_browser();
  }
  ~Desktop() {
    if (bus_) g_object_unref(bus_);
    shell.stop();
    // Any fake engine still running (one that ignores its input) ends with the test.
    // Only a process whose command line still names this test's folder is ours.
    for (auto& r : lines_of(slurp(dir / "state" / "runs"))) {
      auto run = parse_json(r);
      if (!run || !run->contains("pid")) continue;
      int pid = (*run)["pid"].get<int>();
      if (slurp("/proc/" + std::to_string(pid) + "/cmdline").find(dir.string()) != std::string::npos)
        ::kill(pid, SIGKILL);
    }
    for (auto& p : extra) p.stop();
    dbus.stop();
    xvfb.stop();
    if (!::getenv("PELK_KEEP_TEST_DIR")) fs::remove_all(dir);
  }

  /// Copies pelk_desktop into the folder and puts `engine` beside it as "pelk".
  void place(const fs::path& engine, bool link = false) {
    fs::copy_file(bin_folder() / "pelk_desktop", dir / "pelk_desktop", fs::copy_options::overwrite_existing);
    if (link)
      fs::create_symlink(engine, dir / "pelk");
    else
      fs::copy_file(engine, dir / "pelk", fs::copy_options::overwrite_existing);
  }
  void place_fake() { place(fake_folder() / "pelk"); }

  /// The environment of the shell: this test's display, bus and folders.
  std::vector<std::string> environment() const {
    auto env = environment_map();
    for (const char* k : {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_DIRS", "XDG_CURRENT_DESKTOP",
                          "PELK_TEST_TIMINGS", "PELK_SHELL_TRACE", "SESSION_MANAGER"})
      env.erase(k);
    env["DISPLAY"] = display;
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_address;
    env["XDG_DATA_HOME"] = (dir / "xdg").string();
    env["XDG_CONFIG_HOME"] = (dir / "config").string();
    env["XDG_RUNTIME_DIR"] = (dir / "run").string();
    env["HOME"] = (dir / "home").string();
    env["GDK_BACKEND"] = "x11";
    env["NO_AT_BRIDGE"] = "1";
    env["GSETTINGS_BACKEND"] = "memory";
    env["GTK_A11Y"] = "none";
    env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    env["LIBGL_ALWAYS_SOFTWARE"] = "1";
    env["FAKE_DIR"] = (dir / "state").string();
    env["PELK_SHELL_TRACE"] = (dir / "trace").string();
    for (auto& [k, v] : vars) env[k] = v;
    return environment_list(env);
  }

  /// Starts the shell from its folder.
  void launch() { shell.pid = start_shell("shell"); }

  /// Starts another copy of the shell (a second launch); returns its pid.
  pid_t launch_again() { return start_shell("second"); }

  /// Waits for a process of ours to end: its exit code, or -1 after `ms`.
  static int wait_exit(pid_t& pid, int64_t ms = kEventWaitMs) {
    int st = 0;
    bool done = eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, ms);
    if (!done) return -1;
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  std::vector<TraceLine> trace() const {
    std::vector<TraceLine> out;
    for (auto& l : lines_of(slurp(dir / "trace"))) {
      size_t sp = l.find(' ');
      if (sp == std::string::npos) continue;
      out.push_back({std::stoll(l.substr(0, sp)), l.substr(sp + 1)});
    }
    return out;
  }
  /// The first trace line starting with `prefix` (after `after` of them), if any.
  std::optional<TraceLine> traced(const std::string& prefix, int skip = 0) const {
    for (auto& t : trace())
      if (t.event.rfind(prefix, 0) == 0 && skip-- == 0) return t;
    return std::nullopt;
  }
  size_t count_traced(const std::string& prefix) const {
    size_t n = 0;
    for (auto& t : trace()) n += t.event.rfind(prefix, 0) == 0;
    return n;
  }
  /// Waits for a trace line starting with `prefix`.
  std::optional<TraceLine> wait_traced(const std::string& prefix, int64_t ms = kEventWaitMs, int skip = 0) const {
    std::optional<TraceLine> found;
    eventually([&] { return (found = traced(prefix, skip)).has_value(); }, ms);
    return found;
  }
  /// The first trace line starting with `prefix` that came at or after `ms`, if any.
  std::optional<TraceLine> traced_since(const std::string& prefix, int64_t ms) const {
    for (auto& t : trace())
      if (t.ms >= ms && t.event.rfind(prefix, 0) == 0) return t;
    return std::nullopt;
  }
  /// Waits for a trace line starting with `prefix` that came at or after `ms`
  /// (a page's report that follows a failure, not one from before it).
  std::optional<TraceLine> wait_traced_since(const std::string& prefix, int64_t ms) const {
    std::optional<TraceLine> found;
    eventually([&] { return (found = traced_since(prefix, ms)).has_value(); });
    return found;
  }
  /// The JSON after a trace line's prefix.
  static Json json_of(const TraceLine& t, const std::string& prefix) {
    return parse_json(t.event.substr(prefix.size())).value_or(Json());
  }

  std::string state(const std::string& name) const { return slurp(dir / "state" / name); }
  std::vector<Json> runs() const {
    std::vector<Json> out;
    for (auto& l : lines_of(state("runs"))) out.push_back(parse_json(l).value_or(Json()));
    return out;
  }
  fs::path data_folder() const { return dir / "xdg" / "dev.pelk.desktop" / "engine"; }
  fs::path log_path() const { return data_folder() / "engine.log"; }
  std::string log() const { return slurp(log_path()); }
  std::string out() const { return slurp(dir / "shell.out"); }
  std::string err() const { return slurp(dir / "shell.err"); }
  /// The shell's own lines on standard error: without what WebKit's helper
  /// processes, which share it, report of their own ends on a busy machine.
  std::vector<std::string> err_lines() const {
    std::vector<std::string> lines = lines_of(err());
    std::erase_if(lines, [](const std::string& l) { return l.empty() || l.rfind("** (WebKit", 0) == 0; });
    return lines;
  }

  /// Runs xdotool on this test's display; its output.
  std::string xdotool(const std::vector<std::string>& args) const {
    SpawnOptions o;
    o.argv = {"xdotool"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = environment();
    auto r = run_process(o, {}, kEventWaitMs);
    return r ? r->out : "";
  }

  /// Focuses the visible main window and presses `keys` one after the other.
  void press_keys(const std::vector<std::string>& keys) const {
    auto windows = lines_of(xdotool({"search", "--onlyvisible", "--name", "^Pelk$"}));
    ASSERT_FALSE(windows.empty()) << "no visible main window";
    xdotool({"windowfocus", "--sync", windows.back()});
    for (auto& k : keys) xdotool({"key", "--clearmodifiers", k});
  }

  /// This test's session bus.
  GDBusConnection* bus() {
    if (!bus_)
      bus_ = g_dbus_connection_new_for_address_sync(
          bus_address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
    return bus_;
  }

  /// The bus name of the shell's tray icon, once it is there.
  std::string tray_name(int64_t ms = kEventWaitMs) {
    std::string found;
    eventually(
        [&] {
          GVariant* r = g_dbus_connection_call_sync(bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "ListNames", nullptr,
                                                    G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                    nullptr);
          if (!r) return false;
          GVariantIter* it;
          g_variant_get(r, "(as)", &it);
          const char* n;
          while (g_variant_iter_loop(it, "&s", &n))
            if (std::string_view(n).rfind("org.kde.StatusNotifierItem-", 0) == 0) found = n;
          g_variant_iter_free(it);
          g_variant_unref(r);
          return !found.empty();
        },
        ms);
    return found;
  }

  /// Calls a method of the tray; the reply, or null (a failure of the test unless `quiet`).
  GVariant* call(const std::string& name, const char* path, const char* iface, const char* method, GVariant* args,
                 bool quiet = false) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus(), name.c_str(), path, iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (err) {
      if (!quiet) ADD_FAILURE() << method << ": " << err->message;
      g_error_free(err);
    }
    return r;
  }

  /// The tray icon's tooltip title.
  std::string tooltip(const std::string& name) {
    GVariant* r = call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
    if (!r) return "";
    GVariant* v;
    g_variant_get(r, "(v)", &v);
    const char* title = nullptr;
    g_variant_get(v, "(&sa(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    std::string out = title ? title : "";
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }

  /// One menu entry as the tray exports it.
  struct MenuItem {
    int id;
    std::string label, type;
    bool enabled;
  };
  std::vector<MenuItem> menu(const std::string& name, bool quiet = false) {
    std::vector<MenuItem> items;
    GVariant* props = g_variant_new_strv(nullptr, 0);
    GVariant* r = call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii@as)", 0, -1, props),
                       quiet);
    if (!r) return items;
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuItem m{0, "", "", true};
      GVariant* dict;
      g_variant_get(child, "(i@a{sv}av)", &m.id, &dict, nullptr);
      const char* s;
      gboolean b;
      if (g_variant_lookup(dict, "label", "&s", &s)) m.label = s;
      if (g_variant_lookup(dict, "type", "&s", &s)) m.type = s;
      if (g_variant_lookup(dict, "enabled", "b", &b)) m.enabled = b;
      items.push_back(m);
      g_variant_unref(dict);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return items;
  }
  /// The tray's menu once the shell has put it on the bus (it may come after the icon's name).
  std::vector<MenuItem> exported_menu(const std::string& name) {
    std::vector<MenuItem> items;
    eventually([&] { return !(items = menu(name, true)).empty(); });
    return items.empty() ? menu(name) : items;
  }
  /// Lets the page's script go past gate(`name`).
  void open_gate(const std::string& name) const { spit(dir / "state" / ("gate-" + name), ""); }
  /// Clicks the menu item with `label`.
  void click(const std::string& name, const std::string& label) {
    for (auto& m : menu(name)) {
      if (m.label != label) continue;
      GVariant* r = call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", m.id, "clicked", g_variant_new_int32(0), 0u));
      if (r) g_variant_unref(r);
      return;
    }
    ADD_FAILURE() << "no menu item " << label;
  }

  /// The X ids of the visible windows titled "Pelk".
  std::vector<std::string> visible_windows() const {
    return lines_of(xdotool({"search", "--onlyvisible", "--name", "^Pelk$"}));
  }

  /// The size of the first icon that window `xid` gives the window manager
  /// (_NET_WM_ICON), or 0 × 0 when it has none.
  std::pair<long, long> window_icon(const std::string& xid) const {
    std::pair<long, long> size{0, 0};
    GdkDisplay* disp = gdk_display_open(display.c_str());
    if (!disp) return size;
    GdkWindow* w = gdk_x11_window_foreign_new_for_display(disp, std::stoul(xid));
    GdkAtom type;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    if (w && gdk_property_get(w, gdk_atom_intern("_NET_WM_ICON", FALSE), gdk_atom_intern("CARDINAL", FALSE), 0, 8, FALSE, &type, &format,
                              &length, &data) &&
        data && length >= gint(2 * sizeof(long))) {
      const long* v = reinterpret_cast<const long*>(data);  // 32-bit items travel as longs
      size = {v[0], v[1]};
    }
    g_free(data);
    if (w) g_object_unref(w);
    gdk_display_close(disp);
    return size;
  }

  /// Saves the whole screen of this test's display as a PNG; false on failure.
  bool screenshot(const fs::path& png) const {
    GdkDisplay* disp = gdk_display_open(display.c_str());
    if (!disp) return false;
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(disp));
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    bool ok = shot && gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr);
    if (shot) g_object_unref(shot);
    gdk_display_close(disp);
    return ok;
  }

  fs::path dir;
  std::string display, bus_address;
  std::map<std::string, std::string> vars;  // set before launch()
  Owned shell, xvfb, dbus;
  std::vector<Owned> extra;

 private:
  pid_t start_shell(const std::string& name) {
    int out = ::open((dir / (name + ".out")).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int err = ::open((dir / (name + ".err")).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    SpawnOptions o;
    o.argv = {(dir / "pelk_desktop").string()};
    o.cwd = dir.string();
    o.env = environment();
    o.stdout_fd = out;
    o.stderr_fd = err;
    auto c = spawn_process(o);
    ::close(out);
    ::close(err);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().full());
    return c.ok() ? c->pid : -1;
  }

  void start_xvfb() {
    if (!have_xvfb()) return;
    SpawnOptions o;
    o.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"};
    o.pipe_stdout = true;
    auto c = spawn_process(o);
    ASSERT_TRUE(c.ok());
    xvfb.pid = c->pid;
    std::string n = read_line(c->out_fd, kEventWaitMs);
    ::close(c->out_fd);
    ASSERT_FALSE(n.empty()) << "Xvfb gave no display";
    display = ":" + n;
  }

  void start_bus() {
    spit(dir / "bus.conf",
         "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:dir=" +
             dir.string() +
             "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
             "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    SpawnOptions o;
    o.argv = {"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--print-address=1"};
    o.pipe_stdout = true;
    auto c = spawn_process(o);
    ASSERT_TRUE(c.ok()) << "dbus-daemon: " << (c.ok() ? "" : c.error().full());
    dbus.pid = c->pid;
    bus_address = read_line(c->out_fd, kEventWaitMs);
    ::close(c->out_fd);
    ASSERT_FALSE(bus_address.empty()) << "dbus-daemon gave no address";
  }

  // The system's browser and file viewer, for links and the log.
  void write_fake_browser() {
    spit(dir / "xdg/applications/fake-browser.desktop",
         "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + (fake_folder() / "fake_browser").string() +
             " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;text/plain;text/x-log;\n");
    spit(dir / "config/mimeapps.list",
         "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
         "x-scheme-handler/https=fake-browser.desktop\ntext/plain=fake-browser.desktop\n"
         "text/x-log=fake-browser.desktop\n");
  }

  GDBusConnection* bus_ = nullptr;
};

}  // namespace pelk::test
