/*
 * Holds the table of page commands and the helpers that their bodies use. invoke_handler finds a
 * call's row by exact name and runs it with the reply. page_command_rules, shell_command_names and
 * window_command_keys all derive from that same table, so a new row reaches the permissions and
 * both sorted name lists. Argument helpers turn bad arguments into error replies that share one
 * format.
 */
#include "shell/page_commands.h"

#include <libnotify/notify.h>

#include <algorithm>

#include "base/text.h"
#include "shell/engine_address.h"
#include "shell/engine_log.h"
#include "shell/engine_supervisor.h"
#include "shell/folder_picker.h"
#include "shell/navigation.h"
#include "shell/trace.h"
#include "shell/tray.h"
#include "shell/update_commands.h"
#include "shell/update_trial.h"
#include "shell/window_commands.h"
#include "shell/windows.h"
#include "url/url.h"

namespace pelk {
namespace {

// Example: command notify, key title and wanted "a string" give "invalid args `title` for command
// `notify`: expected a string".
std::string argument_error(std::string_view command, std::string_view key, std::string_view wanted) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: expected " +
         std::string(wanted);
}

Result<std::string> text_arg(const CommandCall& call, const char* key) {
  if (auto s = json_string(call.args, key)) return *s;
  return Error(argument_error(call.name, key, "a string"));
}

Result<uint32_t> count_arg(const CommandCall& call, const char* key) {
  if (call.args.is_object()) {
    auto it = call.args.find(key);
    // A JSON integer arrives as either unsigned or signed, and each branch checks its own range:
    // 4294967295 passes, while -1, 4294967296 and any fraction fail.
    if (it != call.args.end() && it->is_number_integer()) {
      if (it->is_number_unsigned() && it->get<uint64_t>() <= 0xffffffffULL)
        return static_cast<uint32_t>(it->get<uint64_t>());
      if (it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() >= 0 &&
          it->get<int64_t>() <= 0xffffffffLL)
        return static_cast<uint32_t>(it->get<int64_t>());
    }
  }
  return Error(argument_error(call.name, key, "an unsigned 32-bit integer"));
}

bool window_focused(GtkWindow* window) { return gtk_window_is_active(window); }

void notify(Shell& shell, const std::string& title, const std::string& body) {
  GtkWindow* main = shell.main;
  if (!main) return;
  bool visible = gtk_widget_get_visible(GTK_WIDGET(main));
  // The window is in plain view, so there is nothing to tell. Otherwise a visible window also gets
  // the urgency hint, and a hidden one only gets the notification.
  if (visible && !window_minimized(main) && window_focused(main)) return;
  if (visible) gtk_window_set_urgency_hint(main, TRUE);
  if (!notify_is_initted()) notify_init(shell.context->config.product_name.c_str());
  // Titles over 80 characters and bodies over 200 are cut, and an ellipsis is added.
  std::string t = truncate_chars(title, 80), b = truncate_chars(body, 200);
  trace("notify " + dump_json(Json{{"body", b}, {"title", t}, {"urgent", visible}}));
  NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
  notify_notification_show(n, nullptr);
  g_object_unref(n);
}

}  // namespace

std::string truncate_chars(std::string_view text, size_t limit) {
  // Limits count characters, not bytes: text of exactly `limit` characters stays as it is, and one
  // more character gives the first `limit` plus "…".
  if (char_count(text) <= limit) return std::string(text);
  return first_chars(text, limit) + "\u2026";
}

Result<std::string> web_link(std::string_view url) {
  auto parsed = parse_absolute_url(url);
  if (!parsed) return Error("That isn't a link.");
  // Only an absolute address that web_url accepts is opened, and the result is the parsed href
  // rather than the page's own text.
  if (!web_url(*parsed)) return Error("Only web links can be opened.");
  return parsed->href();
}

std::string needs_text(uint32_t count) {
  if (count == 0) return "Nothing needs you";
  if (count == 1) return "1 thing needs you";
  return std::to_string(count) + " things need you";
}

namespace {

void answer_status(const Status& s, Reply& reply) { s.ok() ? reply(Json(nullptr)) : reply(s.error()); }

// A window command on the calling page's window.
template <const char* kName>
void on_window(Shell&, const CommandCall& call, Reply& reply) {
  // The command name is a template argument, so all six window commands share one body without
  // captured state; the names need static storage, hence the constexpr arrays.
  reply(window_command(call.window, kName));
}

constexpr char kClose[] = "close", kInternalToggleMaximize[] = "internal_toggle_maximize",
               kIsMaximized[] = "is_maximized", kMinimize[] = "minimize", kStartDragging[] = "start_dragging",
               kToggleMaximize[] = "toggle_maximize";

// One page command: its key, whether pages of the running engine may call it
// (the shell's own pages may call every one), and its body. The bridge, the
// dispatcher and the authority all read this table.
struct PageCommand {
  const char* key;
  // False limits the command to the shell's own pages; true also lets pages of the running engine
  // call it.
  bool engine_pages;
  void (*run)(Shell& shell, const CommandCall& call, Reply& reply);
};

// Lookup is linear by exact key, and only the first matching row runs.
const PageCommand kCommands[] = {
    {"app_ready", true,
     [](Shell& shell, const CommandCall&, Reply& reply) {
       update_started(shell);
       reveal(shell);
       reply(Json(nullptr));
     }},
    {"app_version", true, [](Shell& shell, const CommandCall&, Reply& reply) { reply(app_version(shell)); }},
    {"engine_retry", false,
     [](Shell& shell, const CommandCall&, Reply& reply) {
       engine_retry(shell);
       reply(Json(nullptr));
     }},
    {"notify", true,
     [](Shell& shell, const CommandCall& call, Reply& reply) {
       auto title = text_arg(call, "title");
       // Arguments are checked in order, and the first bad one answers with its error.
       if (!title) return reply(title.error());
       auto body = text_arg(call, "body");
       if (!body) return reply(body.error());
       notify(shell, *title, *body);
       reply(Json(nullptr));
     }},
    {"open_link", true,
     [](Shell&, const CommandCall& call, Reply& reply) {
       auto url = text_arg(call, "url");
       if (!url) return reply(url.error());
       auto link = web_link(*url);
       if (!link) return reply(link.error());
       trace("browser " + *link);
       answer_status(open_in_browser(*link), reply);
     }},
    {"open_log", false, [](Shell&, const CommandCall&, Reply& reply) { answer_status(open_log(), reply); }},
    {"pick_folder", true,
     [](Shell&, const CommandCall& call, Reply& reply) { pick_folder(call.window, std::move(reply)); }},
    {"snap_layouts", true,
     [](Shell&, const CommandCall& call, Reply& reply) {
       // This only brings the window to the front, and the reply is null even when there is no
       // window.
       if (call.window) gtk_window_present(call.window);
       reply(Json(nullptr));
     }},
    {"tray_needs", true,
     [](Shell& shell, const CommandCall& call, Reply& reply) {
       auto count = count_arg(call, "count");
       if (!count) return reply(count.error());
       // Without a tray the count is dropped, but the call still answers null.
       if (shell.tray) shell.tray->set_needs(*count);
       reply(Json(nullptr));
     }},
    {"update_check", true,
     [](Shell& shell, const CommandCall&, Reply& reply) { update_check(shell, std::move(reply)); }},
    {"update_install", true,
     [](Shell& shell, const CommandCall&, Reply& reply) { update_install(shell, std::move(reply)); }},
    {"update_progress", true,
     [](Shell& shell, const CommandCall&, Reply& reply) { reply(update_progress(shell)); }},
    {"plugin:window|close", true, on_window<kClose>},
    {"plugin:window|internal_toggle_maximize", true, on_window<kInternalToggleMaximize>},
    {"plugin:window|is_maximized", true, on_window<kIsMaximized>},
    {"plugin:window|minimize", true, on_window<kMinimize>},
    {"plugin:window|start_dragging", true, on_window<kStartDragging>},
    {"plugin:window|toggle_maximize", true, on_window<kToggleMaximize>},
};

constexpr std::string_view kWindowPrefix = "plugin:window|";

// The keys of the table that are (or are not) window commands, in name order.
std::vector<std::string> keys_where(bool window) {
  std::vector<std::string> keys;
  for (const PageCommand& c : kCommands) {
    // A key counts as a window command when it starts with "plugin:window|"; the flag picks which
    // side is collected.
    if ((std::string_view(c.key).substr(0, kWindowPrefix.size()) == kWindowPrefix) == window) keys.push_back(c.key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

bool invoke_handler(Shell& shell, const CommandCall& call, Reply reply) {
  for (const PageCommand& c : kCommands) {
    if (call.name != c.key) continue;
    // The body gets the reply by reference; bodies that answer later move it out.
    c.run(shell, call, reply);
    return true;
  }
  // False tells the caller that no command has this name; the reply has not been called.
  return false;
}

std::vector<CommandRule> page_command_rules() {
  std::vector<CommandRule> rules;
  for (const PageCommand& c : kCommands) rules.push_back({c.key, c.engine_pages});
  return rules;
}

const std::vector<std::string>& shell_command_names() {
  // Built on the first call and reused after that.
  static const std::vector<std::string> names = keys_where(false);
  return names;
}

const std::vector<std::string>& window_command_keys() {
  static const std::vector<std::string> keys = keys_where(true);
  return keys;
}

}  // namespace pelk
