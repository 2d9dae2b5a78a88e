#include "sessions/agent_runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "hub/hub.h"
#include "hub/run_time.h"

namespace pelk {

namespace asio = boost::asio;

namespace {

// Used only when no run time was handed to the hub (a program or test that
// runs the hub without serve). Lives until the program ends.
asio::any_io_executor own_executor() {
  static asio::io_context* ctx = [] {
    auto* c = new asio::io_context();
    auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(c->get_executor());
    (void)guard;
    for (int i = 0; i < 2; ++i) std::thread([c] { c->run(); }).detach();
    return c;
  }();
  return ctx->get_executor();
}

}  // namespace

asio::any_io_executor agent_executor(Hub& hub) {
  if (auto ex = hub.run_time->executor.get()) return *ex;
  return own_executor();
}

}  // namespace pelk
