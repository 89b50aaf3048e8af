/*
 * Exercises the token from both sides: threads that block on it and handlers or coroutines that
 * wait on an asio context. Asynchronous tests register a wait, poll to show that nothing has
 * completed yet, then cancel and run the context until the handler has been called. The remaining
 * tests cover parent and child links and the limits of deadline arithmetic.
 */
#include "runtime/cancellation_token.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/testing/run_until.h"

namespace rt {
namespace {

using namespace std::chrono_literals;
// An upper limit for waits that should succeed, so a slow machine does not fail the test; success
// ends the wait early.
constexpr auto GENEROUS = 10s;

TEST(CancellationTokenTest, CancelsOnceAndEveryCopySeesIt) {
  CancellationToken token;
  CancellationToken copy = token;
  EXPECT_FALSE(copy.is_cancelled());
  EXPECT_TRUE(copy == token);
  EXPECT_FALSE(CancellationToken() == token);
  EXPECT_TRUE(copy.cancel());
  EXPECT_FALSE(token.cancel());
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(token.stop_token().stop_requested());
}

TEST(CancellationTokenTest, BlockingWaitEndsAtTheDeadlineWhenNotCancelled) {
  CancellationToken token;
  EXPECT_FALSE(token.wait_for(1ms));
  // A deadline already in the past returns at once with the current state, false here.
  EXPECT_FALSE(token.wait_until(CancellationToken::Clock::now() - 1s));
  token.cancel();
  // A cancelled token reports true even with no time to wait, because the flag is checked after
  // the wait ends.
  EXPECT_TRUE(token.wait_for(0ms));
  EXPECT_TRUE(token.wait_until(CancellationToken::Clock::time_point::max()));
}

TEST(CancellationTokenTest, CancelWakesEveryBlockedThread) {
  CancellationToken token;
  std::atomic<int> woken_cancelled{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (token.wait_for(60s)) ++woken_cancelled;
    });
  }
  // No synchronisation with the threads is needed: one that starts waiting only after this call
  // finds the flag set and still returns true, well before its 60 seconds.
  token.cancel();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken_cancelled.load(), 4);
}

TEST(CancellationTokenTest, CancelFromAnotherThreadCompletesAsyncWaiters) {
  asio::io_context io;
  CancellationToken token;
  int completed = 0;
  bool seen_cancelled_in_coroutine = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await token.async_wait(asio::use_awaitable);
        seen_cancelled_in_coroutine = token.is_cancelled();
        ++completed;
      },
      asio::detached);
  // This second wait registers directly from the test thread, whereas the coroutine above
  // registers only once the context runs it.
  token.async_wait(asio::bind_executor(io, [&] { ++completed; }));
  // Let the coroutine reach its wait before cancelling from a foreign thread.
  io.poll();
  EXPECT_EQ(completed, 0);
  std::thread canceller([token] { token.cancel(); });
  // Both the coroutine and the plain handler must finish, hence the count of 2.
  ASSERT_TRUE(testing::run_until(io, [&] { return completed == 2; }, GENEROUS));
  canceller.join();
  EXPECT_TRUE(seen_cancelled_in_coroutine);
}

TEST(CancellationTokenTest, AsyncWaitOnCancelledTokenCompletesThroughTheExecutor) {
  asio::io_context io;
  CancellationToken token;
  token.cancel();
  bool completed = false;
  token.async_wait(asio::bind_executor(io, [&] { completed = true; }));
  EXPECT_FALSE(completed);  // never inline in the caller
  ASSERT_TRUE(testing::run_until(io, [&] { return completed; }, GENEROUS));
}

TEST(CancellationTokenTest, CancellingTheWaitLeavesTheTokenUncancelled) {
  asio::io_context io;
  CancellationToken token;
  asio::cancellation_signal signal;
  bool completed = false;
  // The slot travels with the handler, where async_wait looks it up and installs the callback that
  // abandons this one wait.
  token.async_wait(asio::bind_cancellation_slot(signal.slot(), asio::bind_executor(io, [&] { completed = true; })));
  io.poll();
  EXPECT_FALSE(completed);
  signal.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(testing::run_until(io, [&] { return completed; }, GENEROUS));
  EXPECT_FALSE(token.is_cancelled());
  // The abandoned waiter is gone: a later cancel completes nothing twice.
  token.cancel();
  // A context that ran out of work stays stopped, and poll() would then run nothing; restart()
  // lets it execute whatever the late cancel might have queued.
  io.restart();
  io.poll();
}

TEST(CancellationTokenTest, ChildFollowsItsParentButNotTheOtherWay) {
  struct Case {
    const char* name;
    bool cancel_parent_first;
    bool cancel_child;
    bool cancel_parent_after;
    bool parent_cancelled;
    bool child_cancelled;
  };
  // The flags run in the order parent first, child, parent after, followed by the expected states.
  // In the third row the child's own cancel leaves the parent at false; in the second the child is
  // cancelled while it is being created.
  const Case cases[] = {
      {"parent cancelled later", false, false, true, true, true},
      {"parent already cancelled", true, false, false, true, true},
      {"only the child cancelled", false, true, false, false, true},
      {"nothing cancelled", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancellationToken parent;
    if (c.cancel_parent_first) parent.cancel();
    CancellationToken child = parent.child();
    if (c.cancel_child) child.cancel();
    if (c.cancel_parent_after) parent.cancel();
    EXPECT_EQ(parent.is_cancelled(), c.parent_cancelled);
    EXPECT_EQ(child.is_cancelled(), c.child_cancelled);
  }
}

TEST(CancellationTokenTest, ParentCancelWakesAThreadBlockedOnTheChild) {
  CancellationToken parent;
  CancellationToken child = parent.child();
  // The thread may begin waiting before or after the parent is cancelled; the child's flag gives
  // true in both orders.
  std::thread waiter([&] { EXPECT_TRUE(child.wait_for(60s)); });
  parent.cancel();
  waiter.join();
}

TEST(CancellationTokenTest, ChildOutlivingItsParentHandleStillWorks) {
  CancellationToken child;
  {
    CancellationToken parent;
    // Replaces the placeholder token. The parent handle dies at the end of this block, but the
    // child's stop callback shares ownership of the parent's stop state, so unlinking later
    // remains valid.
    child = parent.child();
  }
  EXPECT_FALSE(child.is_cancelled());
  EXPECT_TRUE(child.cancel());
}

TEST(CancellationTokenTest, DeadlineAfterSaturates) {
  using Clock = CancellationToken::Clock;
  auto before = Clock::now();
  // Adding the largest duration to the current time would overflow, so the result is pinned to the
  // largest time point.
  EXPECT_EQ(CancellationToken::deadline_after(Clock::duration::max()), Clock::time_point::max());
  auto past = CancellationToken::deadline_after(-5s);
  auto after = Clock::now();
  EXPECT_GE(past, before);  // a negative timeout means now, not the past
  EXPECT_LE(past, after);
  // The clock is read inside the call, no earlier than before, so the result cannot be smaller
  // than before + 1h.
  EXPECT_GE(CancellationToken::deadline_after(1h), before + 1h);
}

}  // namespace
}  // namespace rt
