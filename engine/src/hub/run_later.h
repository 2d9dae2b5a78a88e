// Delayed work on the engine's asynchronous run time.
//
// The serve code hands the hub its run time's executor at start
// (set_run_time). Until then, and in programs without a run time, delayed
// work runs on a short-lived plain thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace pelk {

class Hub;

/// Makes `ex` the run time on which run_later schedules its work.
void set_run_time(Hub& hub, boost::asio::any_io_executor ex);

/// Forgets the run time (before it goes away); later work runs on plain threads.
void clear_run_time(Hub& hub);

/// Runs `fn` once, `delay` from now, on the hub's run time (or a plain thread
/// when none is set). The work keeps the hub alive until it has run.
void run_later(const std::shared_ptr<Hub>& hub, std::chrono::milliseconds delay, std::function<void()> fn);

}  // namespace pelk
