// The broadcast channel from asio coroutines: asynchronous receive and publish, and their
// per-operation cancellation.
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/broadcast.h"
#include "runtime/testing/run_until.h"

namespace rt::broadcast {
namespace {

using namespace std::chrono_literals;
// A guard against hanging, not an expected duration: it limits the run_until waits and sets the
// deadline of the blocking receives in the last test.
constexpr auto GENEROUS = 10s;

// Builds a channel in overflow mode. The result of channel is dereferenced unchecked, so
// `capacity` must be at least 1; zero is refused with an error instead of a pair.
std::pair<Sender<int>, Receiver<int>> make(size_t capacity) {
  auto ends = std::move(*channel<int>(capacity));
  ends.first.set_overflow(true);
  return ends;
}

TEST(BroadcastAsyncTest, CoroutineReceivesItemsFromAForeignThreadUntilClosed) {
  asio::io_context io;
  auto [tx, rx] = make(4);
  std::vector<int> received;
  bool closed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // An overflow outcome matches neither test below, so the loop simply awaits again; only
        // Closed ends the coroutine.
        for (;;) {
          WaitOutcome<int> outcome = co_await rx.async_recv(asio::use_awaitable);
          if (outcome.kind == WaitKind::Closed) break;
          if (outcome.kind == WaitKind::Item) received.push_back(*outcome.item);
        }
        closed = true;
      },
      asio::detached);
  io.poll();  // the coroutine now waits
  // The closure takes over the only sender. When the thread is done with it the channel closes,
  // and that is what finally gives the coroutine its Closed outcome.
  std::thread publisher([tx = std::move(tx)]() mutable {
    // Overflow mode never makes the publisher wait, so the consumer may see an overflow; it must
    // still end with the newest item and then Closed.
    for (int i = 1; i <= 3; ++i) (void)tx.try_publish(i);
  });
  publisher.join();
  // The coroutine refers to `rx`, `received` and `closed` on this stack frame, so it has to finish
  // before the test returns.
  ASSERT_TRUE(testing::run_until(io, [&] { return closed; }, GENEROUS));
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back(), 3);
}

TEST(BroadcastAsyncTest, CancelledReceiveLosesNoItem) {
  asio::io_context io;
  auto [tx, rx] = make(4);
  asio::cancellation_signal signal;
  std::optional<WaitOutcome<int>> first;
  rx.async_recv(asio::bind_cancellation_slot(
      signal.slot(), asio::bind_executor(io, [&](WaitOutcome<int> outcome) { first = std::move(outcome); })));
  // Runs whatever is ready without blocking. `first` staying empty shows that the receive is
  // pending, so the signal below hits a waiting operation.
  io.poll();
  EXPECT_FALSE(first.has_value());
  signal.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(testing::run_until(io, [&] { return first.has_value(); }, GENEROUS));
  EXPECT_EQ(first->kind, WaitKind::Cancelled);

  // Published only after the cancellation has completed. If the cancelled receive still held a
  // claim on the queue, 11 would go to it and the second receive would not get it.
  ASSERT_TRUE(tx.try_publish(11).has_value());
  std::optional<WaitOutcome<int>> second;
  rx.async_recv(asio::bind_executor(io, [&](WaitOutcome<int> outcome) { second = std::move(outcome); }));
  ASSERT_TRUE(testing::run_until(io, [&] { return second.has_value(); }, GENEROUS));
  ASSERT_EQ(second->kind, WaitKind::Item);
  EXPECT_EQ(*second->item, 11);
}

TEST(BroadcastAsyncTest, ReceiveRacesATimerInsideAwaitableOperators) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [tx, rx] = make(4);
  std::optional<size_t> winner;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, 1ms);
        // The `||` operator cancels the losing operation and resumes only once both have
        // completed. The index of the result names the winner: 0 for the receive, 1 for the timer.
        auto result = co_await (rx.async_recv(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
        winner = result.index();
      },
      asio::detached);
  ASSERT_TRUE(testing::run_until(io, [&] { return winner.has_value(); }, GENEROUS));
  EXPECT_EQ(*winner, 1u);  // nothing was published: the timer wins and the receive is withdrawn
  // The withdrawn receive took nothing: a later item is still there for this receiver.
  ASSERT_TRUE(tx.try_publish(5).has_value());
  EXPECT_EQ(*rx.try_recv(), 5);
}

TEST(BroadcastAsyncTest, DestroyingTheReceiverCompletesItsPendingReceive) {
  asio::io_context io;
  auto [tx, rx] = make(4);
  // A second receiver that can be destroyed on its own. `rx` stays alive, so the channel remains
  // open and the pending receive must end as Cancelled, not Closed.
  auto doomed = std::make_optional(rx.new_receiver());
  std::optional<WaitOutcome<int>> outcome;
  doomed->async_recv(asio::bind_executor(io, [&](WaitOutcome<int> o) { outcome = std::move(o); }));
  io.poll();
  // The receiver goes away while its handler is still outstanding. The handler must run all the
  // same, with an outcome of its own.
  doomed.reset();
  ASSERT_TRUE(testing::run_until(io, [&] { return outcome.has_value(); }, GENEROUS));
  EXPECT_EQ(outcome->kind, WaitKind::Cancelled);
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(BroadcastAsyncTest, AsyncPublishWaitsForAnActiveReceiver) {
  asio::io_context io;
  auto created = std::move(*channel<int>(2));
  Sender<int> tx = std::move(created.first);
  // Turns the only receiving end inactive. The queue is empty with room for two, so the publish
  // below can be waiting only for an active receiver, not for space.
  InactiveReceiver<int> inactive = std::move(created.second).deactivate();
  std::optional<PublishResult<int>> result;
  tx.async_publish(3, asio::bind_executor(io, [&](PublishResult<int> r) { result = std::move(r); }));
  io.poll();
  EXPECT_FALSE(result.has_value());
  // Activation has two effects here: it lets the waiting publish finish, and it gives `active` a
  // position ahead of the item, so 3 can be read from it afterwards.
  Receiver<int> active = inactive.activate_cloned();
  ASSERT_TRUE(testing::run_until(io, [&] { return result.has_value(); }, GENEROUS));
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(*active.try_recv(), 3);
}

TEST(BroadcastAsyncTest, WaitingAsyncPublishGivesTheItemBack) {
  struct Case {
    const char* name;
    bool cancel_operation;  // otherwise the channel closes
    PublishFailure expected;
  };
  const Case cases[] = {{"operation cancelled", true, PublishFailure::Cancelled},
                        {"channel closed", false, PublishFailure::Closed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto created = std::move(*channel<int>(2));
    Sender<int> tx = std::move(created.first);
    // Held in an optional so that the closing case can destroy the end while the publish is
    // waiting.
    auto inactive = std::make_optional(std::move(created.second).deactivate());
    asio::cancellation_signal signal;
    std::optional<PublishResult<int>> result;
    tx.async_publish(4, asio::bind_cancellation_slot(signal.slot(), asio::bind_executor(io, [&](PublishResult<int> r) {
                                                       result = std::move(r);
                                                     })));
    io.poll();
    ASSERT_FALSE(result.has_value());
    if (c.cancel_operation) {
      signal.emit(asio::cancellation_type::terminal);
    } else {
      inactive.reset();  // the last receiving end
    }
    ASSERT_TRUE(testing::run_until(io, [&] { return result.has_value(); }, GENEROUS));
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().kind, c.expected);
    // The item was handed over by the call, so the error is the way the caller gets it back.
    EXPECT_EQ(result->error().item, 4);
  }
}

TEST(BroadcastAsyncTest, ReceiverOnTheWorkerPublisherOnAnother) {
  // Coroutine publishers and a blocking receiver on a foreign thread, as the node and the element
  // use the incoming-frame channel.
  asio::io_context io;
  // `make` turns overflow on, so a slow receiver would lose items if the queue filled up. All 50
  // items fit in 64 places, which is why the exact sequence can be expected below.
  auto [tx, rx] = make(64);
  // Spawned before the worker starts, so that `io.run()` finds work and does not return at once.
  // The closure owns the sender; when the coroutine has finished and the closure is destroyed, the
  // channel closes and the receiving loop ends.
  asio::co_spawn(
      io,
      [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) {
          auto result = co_await tx.async_publish(i, asio::use_awaitable);
          if (!result) co_return;
        }
      },
      asio::detached);
  std::thread worker([&] { io.run(); });
  std::vector<int> received;
  for (;;) {
    // The deadline is renewed for every item, so it limits a single wait and not the whole
    // transfer. A timeout or an overflow also leaves the loop, but fails the check for Closed.
    auto outcome = rx.recv_until(std::chrono::steady_clock::now() + GENEROUS);
    if (outcome.kind != WaitKind::Item) {
      EXPECT_EQ(outcome.kind, WaitKind::Closed);
      break;
    }
    received.push_back(*outcome.item);
  }
  worker.join();
  ASSERT_EQ(received.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(received[i], i);
}

}  // namespace
}  // namespace rt::broadcast
