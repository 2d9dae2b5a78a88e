// The tray icon: a StatusNotifierItem on the session bus with its menu
// exported through dbusmenu. Without a tray host the item waits and registers
// when one appears.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/shell.h"

namespace pelk {

/// The tooltip for a count of open questions.
std::string needs_tooltip(uint32_t count);

class Tray {
 public:
  /// Called with the id of a clicked menu item ("toggle", "needs", ...), or
  /// "activate" for a left click on the icon. Main loop.
  using Handler = std::function<void(std::string_view id)>;

  /// Builds the tray (main loop only); the bus's error when it cannot be built.
  static Result<Tray*> build(const std::optional<std::string>& icon_png, Handler handler);

  /// Sets the needs item and the tooltip for `count`. Main loop only.
  void set_needs(uint32_t count);

  struct Impl;

 private:
  explicit Tray(Impl* impl) : impl_(impl) {}
  Impl* impl_;
};

/// The menu and click actions of the shell's tray. Main loop only.
void tray_action(Shell& shell, std::string_view id);

}  // namespace pelk
