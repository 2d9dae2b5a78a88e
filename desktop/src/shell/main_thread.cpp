/*
 * Hands closures to the GLib default main context. on_main boxes the function on the heap, and
 * destroy_fn frees it after its single run; on_main_wait blocks on a condition variable until its
 * closure has run.
 */
#include "shell/main_thread.h"

#include <glib.h>

#include <condition_variable>
#include <mutex>

namespace pelk {
namespace {

gboolean run_once(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void destroy_fn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void on_main(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)),
                             destroy_fn);
}

void on_main_wait(std::function<void()> fn) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  on_main([&] {
    fn();
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done; });
}

}  // namespace pelk
