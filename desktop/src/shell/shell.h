// The shell's shared state: the application, its two windows, the engine
// record and the flags that the supervisor and the reveal share.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "shell/engine_process.h"
#include "shell/timings.h"
#include "update/updater.h"

namespace pelk {

class Tray;

/// An engine that should be running: its process and the write end of its
/// standard input (the lifeline, never written to). Dropping the record closes
/// the lifeline, so the engine then ends itself.
struct RunningEngine {
  std::unique_ptr<EngineProcess> process;
  int lifeline = -1;
  RunningEngine() = default;
  RunningEngine(const RunningEngine&) = delete;
  RunningEngine& operator=(const RunningEngine&) = delete;
  ~RunningEngine();
  /// Closes the lifeline (once).
  void close_lifeline();
};

struct Shell {
  const AppContext* context = nullptr;
  Timings timings;
  GtkApplication* app = nullptr;

  // Main-loop only: the windows (null once destroyed), the origin of the
  // engine that announced itself last ("http://127.0.0.1:<port>"; window main
  // may go there while that engine runs), the origin of every engine started
  // so far, the last one included, and the last engine's address.
  GtkWindow* splash = nullptr;
  WebKitWebView* splash_view = nullptr;
  GtkWindow* main = nullptr;
  WebKitWebView* main_view = nullptr;
  std::string engine_origin;
  std::vector<std::string> engine_origins;
  std::string engine_address;  // where window main was sent for that engine, token and all
  // Main-loop only: the shell's copy of the last engine's listening socket
  // (-1 when none), which keeps its port taken until a new engine is up.
  int engine_listener = -1;
  Tray* tray = nullptr;
  bool set_up = false;

  // Set by shell_main before any thread starts; read-only afterwards.
  update::UpdateSettings updates;  // where this program looks for releases

  // Set by setup before any thread starts; read-only afterwards.
  std::optional<int64_t> splash_shown_at;  // steady_ms when the splash appeared

  // The engine record: taken for one short step at a time, never with another lock.
  std::mutex engine_mu;
  std::unique_ptr<RunningEngine> engine;  // GUARDED_BY(engine_mu)

  // The port the engine announced last (0 before), for the command check
  // while that engine runs (see engine_alive).
  std::atomic<uint16_t> engine_port{0};

  std::atomic<bool> revealed{false};
  std::atomic<bool> engine_starting{false};
  // This start is a newly installed release's first; it is kept once it has fully started.
  std::atomic<bool> update_on_trial{false};
};

}  // namespace pelk
