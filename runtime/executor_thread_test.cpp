/*
 * Runs handlers on a real worker thread and checks what they observe: which thread they ran on, in
 * what order, and what survives shutdown or an exception. Handlers that report back set a promise,
 * and the test thread waits on its future with a time limit, so a lost handler fails the test
 * instead of hanging it. The plain shutdown tests need no promise because they read their results
 * after the join. The last two tests cover block_on, from outside the worker and from the worker
 * itself.
 */
#include "runtime/executor_thread.h"

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/block_on.h"
#include "runtime/thread_name.h"

namespace rt {
namespace {

using namespace std::chrono_literals;
// An upper limit, not a delay: a wait ends as soon as the promise is set, so a passing run doesn't
// pay for it.
constexpr auto GENEROUS = 10s;

TEST(ExecutorThreadTest, WorkRunsOnTheNamedWorkerInPostingOrder) {
  ExecutorThread executor("swarm-rt");
  EXPECT_FALSE(executor.running_in_this_thread());
  std::vector<int> order;
  std::promise<std::pair<std::string, bool>> seen;
  for (int i = 0; i < 5; ++i) executor.post([&order, i] { order.push_back(i); });
  // Posted last as a fence: once this handler has set the promise, the five before it have run, so
  // order can be read without a lock.
  executor.post([&] { seen.set_value({current_thread_name(), executor.running_in_this_thread()}); });
  auto result = seen.get_future();
  ASSERT_EQ(result.wait_for(GENEROUS), std::future_status::ready);
  auto [name, on_worker] = result.get();
  EXPECT_EQ(name, "swarm-rt");
  EXPECT_TRUE(on_worker);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ExecutorThreadTest, LongNamesAreCutToTheSystemLimit) {
  ExecutorThread executor("a-very-long-thread-name");
  std::promise<std::string> seen;
  executor.post([&] { seen.set_value(current_thread_name()); });
  auto result = seen.get_future();
  ASSERT_EQ(result.wait_for(GENEROUS), std::future_status::ready);
  // 15 of the 23 characters remain, as on Linux, where a thread name takes 16 bytes with its
  // terminating zero.
  EXPECT_EQ(result.get(), "a-very-long-thr");
}

TEST(ExecutorThreadTest, TimersFireOnTheWorker) {
  ExecutorThread executor("timers");
  asio::steady_timer timer(executor.context(), 5ms);
  std::promise<bool> fired;
  timer.async_wait([&](std::error_code error) { fired.set_value(!error && executor.running_in_this_thread()); });
  auto result = fired.get_future();
  ASSERT_EQ(result.wait_for(GENEROUS), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(ExecutorThreadTest, ShutdownRunsQueuedWorkThenJoins) {
  // Declared before the executor, so it is destroyed later and the handlers' reference to it stays
  // valid.
  int ran = 0;
  ExecutorThread executor("shutdown");
  for (int i = 0; i < 100; ++i) executor.post([&ran] { ++ran; });
  executor.shutdown();
  EXPECT_EQ(ran, 100);  // joined: the worker's writes are visible
  executor.shutdown();  // idempotent
}

TEST(ExecutorThreadTest, ShutdownAbandonsPendingTimers) {
  // Stays false both when the handler is dropped and when it runs with an abort error; only a real
  // expiry would set it.
  bool handler_ran_with_success = false;
  {
    ExecutorThread executor("abandon");
    asio::steady_timer timer(executor.context(), 24h);
    timer.async_wait([&](std::error_code error) { handler_ran_with_success = !error; });
    executor.shutdown();  // must not wait a day for the timer
  }
  EXPECT_FALSE(handler_ran_with_success);
}

TEST(ExecutorThreadTest, AThrowingHandlerDoesNotStopTheWorker) {
  ExecutorThread executor("throws");
  std::promise<void> after;
  // An exception from a handler leaves asio's run loop, so the next handler runs only if the
  // worker catches it and resumes the loop.
  executor.post([] { throw std::runtime_error("boom"); });
  executor.post([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(GENEROUS), std::future_status::ready);
}

TEST(ExecutorThreadTest, ShutdownFromTheWorkerStopsWithoutDeadlock) {
  ExecutorThread executor("self-stop");
  std::promise<void> stopped;
  executor.post([&] {
    // A thread can't join itself, so this call may only stop the loop; the promise is set only if
    // it returns.
    executor.shutdown();
    stopped.set_value();
  });
  ASSERT_EQ(stopped.get_future().wait_for(GENEROUS), std::future_status::ready);
  executor.shutdown();  // the owner joins
}

TEST(ExecutorThreadTest, BlockOnRunsTheTaskOnTheWorkerAndReturnsItsResult) {
  ExecutorThread executor("swarm-rt");
  // The captures live in the closure, not in the coroutine frame, so the lambda is a named local
  // that outlasts block_on.
  auto task = [&]() -> asio::awaitable<std::string> {
    asio::steady_timer timer(executor.context(), 1ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return current_thread_name();
  };
  auto result = block_on(executor, task());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "swarm-rt");
}

TEST(ExecutorThreadTest, BlockOnRefusesToWaitForItself) {
  ExecutorThread executor("swarm-rt");
  std::promise<bool> refused;
  executor.post([&] {
    // Waiting here would block the only thread that could run the coroutine, so block_on has to
    // answer with an error.
    auto result = block_on(executor, []() -> asio::awaitable<int> { co_return 1; }());
    refused.set_value(!result.has_value() && result.error() == BlockOnError::OnWorkerThread);
  });
  auto seen = refused.get_future();
  ASSERT_EQ(seen.wait_for(GENEROUS), std::future_status::ready);
  EXPECT_TRUE(seen.get());
}

}  // namespace
}  // namespace rt
