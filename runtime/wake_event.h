#pragma once
// A wake-up signal for coroutines that share one executor: wait() suspends until the next notify().
#include <chrono>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace rt {

// notify() wakes every coroutine waiting at that moment; with nobody waiting it is kept, and the next
// wait() returns at once. Waiters re-check their own condition after waking, so a wake with nothing
// changed is harmless and none is lost. Runs on its executor's thread only.
class WakeEvent {
 public:
  explicit WakeEvent(asio::any_io_executor executor)
      : timer_(std::move(executor), std::chrono::steady_clock::time_point::max()) {}

  asio::awaitable<void> wait() {
    if (pending_) {
      pending_ = false;
      co_return;
    }
    std::error_code cancelled;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    pending_ = false;
  }

  void notify() {
    pending_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

}  // namespace rt
