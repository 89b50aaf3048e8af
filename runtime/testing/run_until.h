#pragma once
// Test helper: drives an io_context on the calling thread until a condition holds.
#include <chrono>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "runtime/duration.h"

namespace rt::testing {

// Runs handlers of `io` until `done()` is true or `limit` passes; returns done(). Handlers are run
// one at a time and the condition is checked after each, so no fixed sleep is involved.
template <class Predicate>
bool run_until(asio::io_context& io, Predicate done, rt::Duration limit = std::chrono::seconds(10)) {
  if (io.stopped()) io.restart();
  auto guard = asio::make_work_guard(io);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace rt::testing
