/*
 * Publishes the shell's tray icon on the session bus as a StatusNotifierItem object, with its menu
 * served by dbusmenu at a second object path. Tray::build connects to the bus, turns the icon into
 * pixmaps, exports the item interface with Impl as the callbacks' data, builds the menu from
 * kMenu, takes a per-process bus name and registers with the watcher each time one appears. A left
 * click on the icon (Activate) and a click on an enabled menu item both reach the Handler as an id
 * string, which the shell passes to tray_action. set_needs relabels the needs item and the
 * tooltip, then emits NewToolTip so hosts read the tooltip again.
 */
#include "shell/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <vector>

#include "base/json.h"
#include "shell/engine_log.h"
#include "shell/page_commands.h"
#include "shell/program_icon.h"
#include "shell/trace.h"
#include "shell/windows.h"

namespace pelk {
namespace {

// The item interface lives here; set_needs emits NewToolTip from this same path.
constexpr char kItemPath[] = "/StatusNotifierItem";
// Must match both the Menu property's answer and the path the dbusmenu server is made on.
constexpr char kMenuPath[] = "/MenuBar";
// Used as both the bus name and the interface name of the registration call.
constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";

// Only the first interface of this node is registered; every property declared here needs an
// answer in Impl::property, or the reader gets UnknownProperty.
constexpr char kIntrospection[] = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// One row of the tray menu.
struct MenuEntry {
  const char* id;  // nullptr for a separator
  const char* label;
  bool enabled;
};

// Items get dbusmenu ids 1 to 7 in this order, separators included; "needs" starts disabled and
// set_needs changes its label and state.
constexpr MenuEntry kMenu[] = {
    {"toggle", "Show / hide", true},
    {"needs", "Nothing needs you", false},
    {nullptr, nullptr, false},
    {"updates", "Check for updates\u2026", true},
    {"log", "Open the engine log", true},
    {nullptr, nullptr, false},
    {"quit", "Quit PELK", true},
};

// The icon as StatusNotifierItem pixmaps: ARGB32 in network byte order.
GVariant* icon_pixmaps(const std::optional<std::string>& png) {
  // With no pixbuf the result is an empty array, and hosts get no pixmap.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  if (GdkPixbuf* rgba = program_icon_pixbuf(png)) {
    int w = gdk_pixbuf_get_width(rgba), h = gdk_pixbuf_get_height(rgba);
    int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* px = gdk_pixbuf_read_pixels(rgba);
    std::vector<guchar> argb;
    argb.reserve(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Reads 4 bytes per pixel, with rowstride skipping any row padding.
        const guchar* p = px + y * stride + x * 4;
        // Reorders RGBA to ARGB: the bytes 10,20,30,255 become 255,10,20,30.
        argb.insert(argb.end(), {p[3], p[0], p[1], p[2]});
      }
    // GVariant copies the bytes, so argb may go out of scope afterwards.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", w, h, bytes);
    g_object_unref(rgba);
  }
  // The result is floating; build sinks it into Impl::pixmaps.
  return g_variant_builder_end(&b);
}

}  // namespace

// State shared by the D-Bus property and method callbacks and by the menu item callbacks, all of
// which get it as user data.
struct Tray::Impl {
  Handler handler;
  GDBusConnection* bus = nullptr;
  std::string name;
  // Matches needs_tooltip(0), so the tooltip is right before the first set_needs.
  std::string tooltip = "Pelk";
  GVariant* pixmaps = nullptr;  // owned
  DbusmenuServer* server = nullptr;
  // Kept so set_needs can relabel the item; null until build makes it.
  DbusmenuMenuitem* needs = nullptr;

  // Fire-and-forget call with no reply callback, so a refused registration is not seen; the trace
  // line records the attempt only.
  void register_with_watcher() {
    g_dbus_connection_call(bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           nullptr, nullptr);
    trace("tray registered");
  }

  // Returns a new value for each read and nullptr for unknown names; IconPixmap hands out an extra
  // reference because GDBus consumes the one it gets.
  GVariant* property(const char* p) {
    std::string_view n(p);
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string("main");
    if (n == "Title") return g_variant_new_string("Pelk");
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    // Empty names make hosts fall back to IconPixmap.
    if (n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName") return g_variant_new_string("");
    if (n == "IconPixmap") return g_variant_ref(pixmaps);
    if (n == "ToolTip") {
      GVariantBuilder empty;
      g_variant_builder_init(&empty, G_VARIANT_TYPE("a(iiay)"));
      // Icon name, empty pixmaps, the tooltip text as title, empty description.
      return g_variant_new("(sa(iiay)ss)", "", &empty, tooltip.c_str(), "");
    }
    // False so the host sends Activate on a left click rather than opening the menu.
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }
};

namespace {

// Every method gets an empty reply; only Activate is forwarded, while ContextMenu,
// SecondaryActivate and Scroll are acknowledged and ignored.
void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
               GDBusMethodInvocation* invocation, gpointer data) {
  auto* impl = static_cast<Tray::Impl*>(data);
  // Activate is the host's left click on the icon; the menu opens on the host's own gesture.
  if (std::string_view(method) == "Activate") impl->handler("activate");
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                          GError** error, gpointer data) {
  GVariant* v = static_cast<Tray::Impl*>(data)->property(property);
  if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
  return v;
}

// No set_property entry: all properties are read-only.
constexpr GDBusInterfaceVTable kVTable = {on_method, on_get_property, nullptr, {}};

void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  auto* impl = static_cast<Tray::Impl*>(data);
  // Disabled items are ignored here too, so a host event for a disabled item has no effect.
  if (!dbusmenu_menuitem_property_get_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED)) return;
  // Separators carry no id and have no handler connected, so only real items get here.
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "pelk-id"));
  if (id) impl->handler(id);
}

}  // namespace

// 0 gives "Pelk"; 3 gives "PELK: " followed by needs_text(3).
std::string needs_tooltip(uint32_t count) { return count == 0 ? "Pelk" : "PELK: " + needs_text(count); }

Result<Tray*> Tray::build(const std::optional<std::string>& icon_png, Handler handler) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    Error e(err ? err->message : "No session bus.");
    if (err) g_error_free(err);
    return e;
  }
  auto* impl = new Impl;
  impl->handler = std::move(handler);
  impl->bus = bus;
  impl->pixmaps = g_variant_ref_sink(icon_pixmaps(icon_png));
  // Counts builds within this process, so the name stays unique: pid 4242 on its second build gets
  // "org.kde.StatusNotifierItem-4242-2".
  static int instance = 0;
  impl->name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++instance);

  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, &err);
  if (!info) {
    Error e(err ? err->message : "Bad tray interface.");
    if (err) g_error_free(err);
    return e;
  }
  // Impl is the callbacks' user data; 0 means the export failed.
  guint reg = g_dbus_connection_register_object(bus, kItemPath, info->interfaces[0], &kVTable, impl, nullptr, &err);
  g_dbus_node_info_unref(info);
  if (reg == 0) {
    Error e(err ? err->message : "Can't export the tray icon.");
    if (err) g_error_free(err);
    return e;
  }

  impl->server = dbusmenu_server_new(kMenuPath);
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  int next_id = 1;
  for (const MenuEntry& m : kMenu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(next_id++);
    if (m.id) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, m.label);
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, m.enabled);
      // Stores a pointer to a string literal, which lives for the whole program.
      g_object_set_data(G_OBJECT(item), "pelk-id", const_cast<char*>(m.id));
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), impl);
      if (std::string_view(m.id) == "needs") impl->needs = item;
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    }
    dbusmenu_menuitem_child_append(root, item);
    // The parent now holds the item, so the local reference is dropped.
    g_object_unref(item);
  }
  dbusmenu_server_set_root(impl->server, root);
  g_object_unref(root);

  // No callbacks: losing the name later goes unnoticed.
  g_bus_own_name_on_connection(bus, impl->name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                               nullptr);
  // Register now and whenever a tray host (its watcher) appears later.
  g_bus_watch_name_on_connection(
      bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, gpointer data) {
        // Runs as soon as a watcher is already present, and again each time one appears; its
        // vanishing is ignored.
        static_cast<Impl*>(data)->register_with_watcher();
      },
      nullptr, impl, nullptr);
  return new Tray(impl);
}

void Tray::set_needs(uint32_t count) {
  std::string text = needs_text(count);
  if (impl_->needs) {
    dbusmenu_menuitem_property_set(impl_->needs, DBUSMENU_MENUITEM_PROP_LABEL, text.c_str());
    // Enabled only while something is pending, so a click on "nothing needs you" does nothing.
    dbusmenu_menuitem_property_set_bool(impl_->needs, DBUSMENU_MENUITEM_PROP_ENABLED, count != 0);
  }
  impl_->tooltip = needs_tooltip(count);
  g_dbus_connection_emit_signal(impl_->bus, nullptr, kItemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr,
                                nullptr);
  // Logs both texts as one JSON object for the desktop tests.
  trace("tray " + dump_json(Json{{"item", text}, {"tooltip", impl_->tooltip}}));
}

namespace {

// Brings the main window forward and tells its page which item was clicked.
void post_menu_event(Shell& shell, std::string_view id) {
  // Shows the window first; the event is dropped when no main view exists.
  show_main_window(shell);
  if (!shell.main_view) return;
  run_script(shell.main_view, "window.dispatchEvent(new CustomEvent('pelk:menu', { detail: " +
                                  dump_json(Json(std::string(id))) + " }))");
}

}  // namespace

// Every id is traced first; ids not listed below do nothing else.
void tray_action(Shell& shell, std::string_view id) {
  trace("tray click " + std::string(id));
  if (id == "activate" || id == "toggle") {
    toggle_main_window(shell);
  } else if (id == "needs" || id == "updates") {
    post_menu_event(shell, id);
  } else if (id == "log") {
    (void)open_log();
  } else if (id == "quit") {
    // Ends the GApplication's main loop and, with it, the shell.
    g_application_quit(G_APPLICATION(shell.app));
  }
}

}  // namespace pelk
