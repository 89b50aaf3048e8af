#pragma once
// Test support: runs coroutines on a private io_context until they finish, with a generous deadline.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include "runtime/duration.h"

namespace netstack::testing {

// Drives `io` until `task` has finished or `deadline` has passed (then throws). Single thread.
template <class T>
T run_until_done(asio::io_context& io, asio::awaitable<T> task,
                 rt::Duration deadline = std::chrono::seconds(20)) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error) result.emplace(std::move(value));
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::runtime_error("task did not finish before the deadline");
  return std::move(*result);
}

// Runs two tasks concurrently and returns both results.
template <class A, class B>
std::tuple<A, B> run_both(asio::io_context& io, asio::awaitable<A> a, asio::awaitable<B> b,
                          rt::Duration deadline = std::chrono::seconds(20)) {
  using namespace asio::experimental::awaitable_operators;
  return run_until_done(io, [](asio::awaitable<A> a, asio::awaitable<B> b) -> asio::awaitable<std::tuple<A, B>> {
    co_return co_await (std::move(a) && std::move(b));
  }(std::move(a), std::move(b)), deadline);
}

}  // namespace netstack::testing
