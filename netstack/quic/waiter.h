#pragma once
// Wakes coroutines of one thread that wait for a condition to change. Waiters re-check their condition
// after every wake, so a wake with nothing changed is harmless and no wake can be lost (the check and
// the start of the wait happen without a suspension in between).
#include <chrono>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace netstack::quic {

// Runs on one executor's thread only.
class Waiter {
 public:
  explicit Waiter(const asio::any_io_executor& executor) : timer_(executor, std::chrono::steady_clock::time_point::max()) {}

  // Suspends until the next wake_all().
  asio::awaitable<void> wait() {
    asio::error_code cancelled;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  }
  void wake_all() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace netstack::quic
