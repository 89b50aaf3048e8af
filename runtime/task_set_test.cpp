/*
 * Exercises a bounded set of coroutine tasks: refusal when full, outcomes by value, timeout or
 * exception, cancellation on destruction, and waiting for readiness directly or through
 * TaskSetWatch. Each test owns an io_context that makes progress only while the test drives it, so
 * the state between two drives is fixed. `after` supplies tasks of a chosen length, some of which
 * report to a Probe, and `next` drives the context until one outcome is collected.
 */
#include "runtime/task_set.h"
#include "runtime/task_set_watch.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/testing/run_until.h"

namespace rt {
namespace {

using namespace std::chrono_literals;
// Upper bound for one drive. A drive ends as soon as its condition holds, so a passing test does
// not wait this long.
constexpr auto GENEROUS = 10s;
constexpr auto NEVER = 24h;  // a time limit no test reaches

struct Probe {
  int finished = 0;
  bool cancelled = false;  // a wait was cut short by cancellation
};

// Finishes with `value` after `delay`, reporting to `probe`.
asio::awaitable<int> after(asio::io_context& io, std::chrono::milliseconds delay, int value, Probe* probe = nullptr) {
  asio::steady_timer timer(io, delay);
  // redirect_error stores the timer's error here instead of throwing, so a cancelled wait still
  // goes on to report to `probe` and return its value.
  std::error_code error;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
  if (probe != nullptr) {
    ++probe->finished;
    probe->cancelled = error == asio::error::operation_aborted;
  }
  co_return value;
}

// Far longer than GENEROUS, so a task of this length ends within a test only by being cancelled.
constexpr std::chrono::milliseconds FOREVER = std::chrono::duration_cast<std::chrono::milliseconds>(NEVER);

asio::awaitable<int> failing() {
  throw std::runtime_error("stream broke");
  // Never reached, but co_return makes this function a coroutine. Without it the exception would
  // leave the call itself, before try_insert received a task.
  co_return 0;
}

// Drives `io` until the set yields an outcome.
std::optional<TaskSet<int>::Outcome> next(asio::io_context& io, TaskSet<int>& set) {
  std::optional<TaskSet<int>::Outcome> outcome;
  // The predicate collects as well as tests. run_until stops at the first true result and does not
  // call it again, so exactly one outcome is taken and none is overwritten; at the time limit the
  // result stays empty.
  testing::run_until(io, [&] { return (outcome = set.try_next()).has_value(); }, GENEROUS);
  return outcome;
}

TEST(TaskSetTest, OutcomesAreCollectedOneAtATimeInTheOrderTheyHappen) {
  asio::io_context io;
  TaskSet<int> set(io.get_executor(), 4, NEVER);
  // The delays of 30, 0 and 10 ms make the finishing order differ from the order of insertion, and
  // each value is the task's place in the finishing order.
  ASSERT_TRUE(set.try_insert(after(io, 30ms, 3)).has_value());
  ASSERT_TRUE(set.try_insert(after(io, 0ms, 1)).has_value());
  ASSERT_TRUE(set.try_insert(after(io, 10ms, 2)).has_value());
  EXPECT_EQ(set.size(), 3u);
  EXPECT_FALSE(set.try_next().has_value());  // nothing has run yet
  std::vector<int> values;
  for (int i = 0; i < 3; ++i) {
    auto outcome = next(io, set);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value());
    // The first star opens the optional, the second the outcome's value.
    values.push_back(**outcome);
  }
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(set.empty());
}

TEST(TaskSetTest, InsertionIsRefusedWhileFullUntilAnOutcomeIsCollected) {
  asio::io_context io;
  TaskSet<int> set(io.get_executor(), 2, NEVER);
  Probe probe;
  ASSERT_TRUE(set.try_insert(after(io, 0ms, 1, &probe)).has_value());
  ASSERT_TRUE(set.try_insert(after(io, 0ms, 2, &probe)).has_value());
  // The context has not run yet, so tasks that have not even started already count towards the
  // capacity of 2.
  auto refused = set.try_insert(after(io, 0ms, 3));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), TaskSetError::Full);
  EXPECT_EQ(describe(refused.error()), "task set is full");
  // Both finish, but their outcomes still hold their places until collected.
  ASSERT_TRUE(testing::run_until(io, [&] { return probe.finished == 2; }, GENEROUS));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_FALSE(set.try_insert(after(io, 0ms, 3)).has_value());
  ASSERT_TRUE(next(io, set).has_value());
  EXPECT_EQ(set.size(), 1u);
  EXPECT_TRUE(set.try_insert(after(io, 0ms, 3)).has_value());
}

TEST(TaskSetTest, ATaskPastItsLimitIsReportedAndCancelled) {
  asio::io_context io;
  TaskSet<int> set(io.get_executor(), 4, 20ms);
  Probe slow;
  ASSERT_TRUE(set.try_insert(after(io, 0ms, 7)).has_value());
  ASSERT_TRUE(set.try_insert(after(io, FOREVER, 8, &slow)).has_value());

  auto first = next(io, set);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, 7);

  auto second = next(io, set);
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->has_value());
  EXPECT_EQ(second->error().kind, TaskErrorKind::TimedOut);
  EXPECT_EQ(describe(second->error()), "task timed out");
  EXPECT_TRUE(set.empty());
  // The coroutine itself was told to stop, and its late result is not reported.
  ASSERT_TRUE(testing::run_until(io, [&] { return slow.finished == 1; }, GENEROUS));
  EXPECT_TRUE(slow.cancelled);
  // A stopped context would run nothing. After the restart, poll runs whatever handlers are ready,
  // giving a late result the chance to show up before the check.
  io.restart();
  io.poll();
  EXPECT_FALSE(set.try_next().has_value());
}

TEST(TaskSetTest, AnEscapingExceptionBecomesAFailedOutcome) {
  asio::io_context io;
  TaskSet<int> set(io.get_executor(), 1, NEVER);
  ASSERT_TRUE(set.try_insert(failing()).has_value());
  auto outcome = next(io, set);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().kind, TaskErrorKind::Failed);
  EXPECT_EQ(describe(outcome->error()), "task failed: stream broke");
}

TEST(TaskSetTest, WaitReadyCompletesOnFinishAndOnTimeout) {
  struct Case {
    const char* name;
    std::chrono::milliseconds task_length;
    std::chrono::milliseconds limit;
    bool timed_out;
  };
  // Length and limit swap 5 ms and 24 h, so in each case just one of them can pass during the
  // drive and make the set ready.
  const Case cases[] = {
      {"finished", 5ms, FOREVER, false},
      {"timed out", FOREVER, 5ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    TaskSet<int> set(io.get_executor(), 1, c.limit);
    ASSERT_TRUE(set.try_insert(after(io, c.task_length, 1)).has_value());
    bool ready = false;
    set.async_wait_ready(asio::bind_executor(io, [&] { ready = true; }));
    ASSERT_TRUE(testing::run_until(io, [&] { return ready; }, GENEROUS));
    // Called without driving the context again: once the wait completes, the outcome must already
    // be there.
    auto outcome = set.try_next();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(!outcome->has_value(), c.timed_out);
  }
}

TEST(TaskSetTest, DestroyingTheSetCancelsRunningTasks) {
  asio::io_context io;
  // Both results live outside the inner block, because the coroutine and the wait handler write to
  // them after the set is gone.
  Probe probe;
  bool waiter_completed = false;
  {
    TaskSet<int> set(io.get_executor(), 1, NEVER);
    ASSERT_TRUE(set.try_insert(after(io, FOREVER, 1, &probe)).has_value());
    set.async_wait_ready(asio::bind_executor(io, [&] { waiter_completed = true; }));
    // Lets the task start and reach its timer, so that destruction meets a running coroutine
    // rather than one not yet begun.
    io.poll();
  }
  ASSERT_TRUE(testing::run_until(io, [&] { return probe.finished == 1 && waiter_completed; }, GENEROUS));
  EXPECT_TRUE(probe.cancelled);
}

TEST(TaskSetWatchTest, WakesOncePerArmedWaitAndNeverAfterItsEnd) {
  asio::io_context io;
  TaskSet<int> set(io.get_executor(), 2, NEVER);
  int wakes = 0;
  auto watch = std::make_unique<TaskSetWatch>(io.get_executor(), [&] { ++wakes; });
  watch->arm(set);  // nothing to wait for yet
  ASSERT_TRUE(set.try_insert(after(io, 5ms, 1)).has_value());
  watch->arm(set);
  watch->arm(set);  // armed already: still one wait
  ASSERT_TRUE(testing::run_until(io, [&] { return wakes > 0; }, GENEROUS));
  // Runs handlers that are still ready, so a second wake from the repeated arm() would be counted.
  io.poll();
  EXPECT_EQ(wakes, 1);
  ASSERT_TRUE(set.try_next().has_value());

  ASSERT_TRUE(set.try_insert(after(io, 5ms, 2)).has_value());
  watch->arm(set);
  // The armed handler outlives the watch and holds its own copies of the flag and the callback;
  // its liveness token is what keeps it from calling wake.
  watch.reset();
  ASSERT_TRUE(testing::run_until(io, [&] { return set.try_next().has_value(); }, GENEROUS));
  io.poll();
  EXPECT_EQ(wakes, 1) << "a watch that is gone wakes nobody";
}

}  // namespace
}  // namespace rt
