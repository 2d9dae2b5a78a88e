// Awaiting a blocking call on the pool for blocking work: the calling task
// lets its thread go while the call runs there, and goes on on its own
// executor with the call's value (or its exception) once it is done.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "hub/blocking_pool.h"

namespace pelk {

/// The value of `fn()`, run on `pool`. REQUIRES: no lock held (the task
/// may go on on another thread).
template <class T>
boost::asio::awaitable<T> on_blocking_pool(BlockingPool& pool, std::function<T()> fn) {
  namespace asio = boost::asio;
  using Signature = void(std::exception_ptr, std::optional<T>);
  auto start = [&pool](auto handler, std::function<T()> f) {
    // Shared, so that the job stays copyable as the pool's jobs must be.
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    pool.post([h, f = std::move(f)] {
      std::exception_ptr fault;
      std::optional<T> value;
      try {
        value.emplace(f());
      } catch (...) {
        fault = std::current_exception();
      }
      auto ex = asio::get_associated_executor(*h);
      asio::post(ex, [h, fault, value = std::move(value)]() mutable { std::move (*h)(fault, std::move(value)); });
    });
  };
  auto call = asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(std::move(start), asio::use_awaitable,
                                                                              std::move(fn));
  std::optional<T> r = co_await std::move(call);
  co_return std::move(*r);
}

}  // namespace pelk
