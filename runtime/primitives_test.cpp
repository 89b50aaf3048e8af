/*
 * Covers the small runtime pieces one by one: error chains, a wake-up event for coroutines,
 * blocking calls onto a worker, liveness tokens and objects released on their worker. The event
 * test drives an io_context by hand in short runs on the test's own thread, while the worker tests
 * start a real thread and compare thread ids to prove where something ran.
 */
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "runtime/error.h"
#include "runtime/executor_thread.h"
#include "runtime/liveness.h"
#include "runtime/run_and_wait.h"
#include "runtime/wake_event.h"

namespace rt {
namespace {

TEST(ErrorTest, DescribePrintsTheWholeCauseChain) {
  const Error bind("address in use");
  const Error listen("bind failed", bind);
  const Error top("listen on /ip4/127.0.0.1/udp/1/quic-v1 failed", listen);
  EXPECT_EQ(describe(Error("alone")), "alone");
  EXPECT_EQ(describe(top), "listen on /ip4/127.0.0.1/udp/1/quic-v1 failed: bind failed: address in use");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->cause()->message(), "address in use");
  EXPECT_EQ(top.cause()->cause()->cause(), nullptr);
}

TEST(WakeEventTest, KeepsANotifyWithoutWaiterAndWakesEveryWaiter) {
  asio::io_context io;
  WakeEvent event(io.get_executor());
  int woken = 0;
  event.notify();
  // Kept in a named variable because its coroutines reach the captures through the lambda object,
  // which must outlive them.
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await event.wait();
    ++woken;
  };
  asio::co_spawn(io, waiter(), asio::detached);
  io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(woken, 1) << "the notify given before the wait was lost";
  // The first run finished all its work and left the context stopped; without a restart the next
  // run_for() would return at once.
  io.restart();
  asio::co_spawn(io, waiter(), asio::detached);
  asio::co_spawn(io, waiter(), asio::detached);
  io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(woken, 1) << "a wait returned without a notify";
  // The early notify was used up by the first wait, so both new waiters are still suspended; this
  // single notify releases the two and takes the count from 1 to 3.
  event.notify();
  io.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(woken, 3);
}

TEST(RunAndWaitTest, ReturnsTheResultFromTheExecutorThread) {
  ExecutorThread worker("rw-test");
  const auto caller = std::this_thread::get_id();
  const std::thread::id ran_on = run_and_wait(worker.executor(), [] { return std::this_thread::get_id(); });
  EXPECT_NE(ran_on, caller);
  int touched = 0;
  run_and_wait(worker.executor(), [&] { touched = 7; });
  // Needs no lock: run_and_wait() returns only after the function has finished on the worker.
  EXPECT_EQ(touched, 7);
}

TEST(LivenessTest, TokensDieWithTheirLife) {
  // The token is returned out of the scope that destroys its Liveness, so it is tested after its
  // owner is gone.
  LivenessToken first = [] {
    Liveness liveness;
    LivenessToken token = liveness.token();
    EXPECT_TRUE(token.alive());
    return token;
  }();
  EXPECT_FALSE(first.alive());
  Liveness liveness;
  LivenessToken old = liveness.token();
  liveness.renew();
  LivenessToken renewed = liveness.token();
  EXPECT_FALSE(old.alive());
  EXPECT_TRUE(renewed.alive());
  liveness.end();
  EXPECT_FALSE(renewed.alive());
  // Even a token taken after end() is dead, unlike one taken after renew().
  EXPECT_FALSE(liveness.token().alive());
}

// Records the thread that destroyed it.
struct ThreadRecorder {
  std::promise<std::thread::id>* destroyed_on;
  ~ThreadRecorder() { destroyed_on->set_value(std::this_thread::get_id()); }
};

TEST(OwnedByWorkerTest, ReleasedOnTheWorkerOrAtOnceOnceItIsJoined) {
  struct Case {
    const char* name;
    bool join_first;
  };
  for (const Case& c : {Case{"worker running", false}, Case{"worker joined", true}}) {
    SCOPED_TRACE(c.name);
    ExecutorThread worker("owned-test");
    // Asked for before any shutdown(), while the worker can still run the function.
    const auto worker_id = run_and_wait(worker.executor(), [] { return std::this_thread::get_id(); });
    std::promise<std::thread::id> destroyed_on;
    auto shared = owned_by_worker(worker, std::unique_ptr<ThreadRecorder>(new ThreadRecorder{&destroyed_on}));
    if (c.join_first) worker.shutdown();
    shared.reset();
    auto released = destroyed_on.get_future();
    // The bounded wait turns an object that is never released into a failure; get() alone would
    // block forever.
    ASSERT_EQ(released.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "never released";
    // Once the worker is joined, the thread that drops the last reference destroys the object
    // itself.
    EXPECT_EQ(released.get(), c.join_first ? std::this_thread::get_id() : worker_id);
  }
}

}  // namespace
}  // namespace rt
