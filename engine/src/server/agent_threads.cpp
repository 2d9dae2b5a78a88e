#include "server/agent_threads.h"

#include "server/run_loop.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <atomic>

namespace asio = boost::asio;

namespace pelk {
namespace {

// The threads that read long request lines.
constexpr int kLongLineThreads = 2;

}  // namespace

struct AgentThreads::Loops {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<Guard> guards;  // a loop without work waits rather than ends
  std::atomic<size_t> next{0};
  // The listener's own loop, which serves no request: it accepts, and holds
  // the connections that have sent nothing yet.
  asio::io_context listener{1};
  Guard listener_guard = asio::make_work_guard(listener);
  asio::io_context long_lines{kLongLineThreads};
  Guard long_lines_guard = asio::make_work_guard(long_lines);
};

AgentThreads::AgentThreads(unsigned count) : loops_(std::make_unique<Loops>()) {
  if (count == 0) count = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) {
    // One thread runs each loop: the hint spares it the multi-thread wake-ups.
    loops_->loops.push_back(std::make_unique<asio::io_context>(1));
    loops_->guards.push_back(asio::make_work_guard(*loops_->loops.back()));
    // A loop makes its reactor, with descriptors of its own, along with the
    // first socket on it. Made here at start, not with the first connection
    // handed to the loop: that may come while the engine is out of
    // descriptors, and the throw would end the listener.
    asio::ip::tcp::socket reactor_now(*loops_->loops.back());
  }
  asio::ip::tcp::socket reactor_now(loops_->listener);
}

AgentThreads::~AgentThreads() { stop(); }

void AgentThreads::listen(AgentHandler handler, std::function<void(const std::string&)> publish,
                          std::function<void(std::exception_ptr, Status)> done) {
  Loops* l = loops_.get();
  auto place = [l]() -> asio::any_io_executor {
    return l->loops[l->next.fetch_add(1, std::memory_order_relaxed) % l->loops.size()]->get_executor();
  };
  if (!done) done = [](std::exception_ptr, Status) {};
  asio::co_spawn(l->listener,
                 agent_listener(std::move(handler), std::move(publish), {},
                                AgentPlaces{std::move(place), l->long_lines.get_executor()}),
                 std::move(done));
}

void AgentThreads::start() {
  for (auto& loop : loops_->loops) threads_.emplace_back([io = loop.get()] { run_loop(*io); });
  threads_.emplace_back([io = &loops_->listener] { run_loop(*io); });
  for (int i = 0; i < kLongLineThreads; ++i) threads_.emplace_back([io = &loops_->long_lines] { run_loop(*io); });
}

void AgentThreads::stop() {
  for (auto& loop : loops_->loops) loop->stop();
  loops_->listener.stop();
  loops_->long_lines.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace pelk
