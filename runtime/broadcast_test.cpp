#include "runtime/broadcast.h"

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace rt::broadcast {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Overflow is on unless the caller turns it off. The check on the result is a non-fatal one,
// because a fatal assertion cannot be used in a function that returns a value; execution goes on
// to the dereference, so `capacity` must be at least 1.
std::pair<Sender<int>, Receiver<int>> make(size_t capacity, bool overflow = true) {
  auto created = channel<int>(capacity);
  EXPECT_TRUE(created.has_value());
  auto ends = std::move(*created);
  ends.first.set_overflow(overflow);
  return ends;
}

// Everything `rx` can take without waiting, as text: "1 2 overflow(3) 7 closed".
std::string drain(Receiver<int>& rx) {
  std::string out;
  // The loop ends only at Empty or Closed, so the text always finishes with one of these words. A
  // publisher running at the same time would make the result depend on timing.
  for (;;) {
    auto item = rx.try_recv();
    if (!out.empty()) out += ' ';
    if (item) {
      out += std::to_string(*item);
      continue;
    }
    // An overflow report is a result of its own and takes no item: `continue` goes back to the
    // outer loop, and the next call returns the oldest item still retained. That is how
    // "overflow(1) 2 3 4 empty" comes about.
    switch (item.error().kind) {
      case RecvErrorKind::Overflowed: out += "overflow(" + std::to_string(item.error().missed) + ")"; continue;
      case RecvErrorKind::Closed: out += "closed"; return out;
      case RecvErrorKind::Empty: out += "empty"; return out;
    }
  }
}

// A deadline for waits that some event is expected to end. It is computed anew at each call and
// only turns a hang into a failure.
Clock::time_point soon() { return Clock::now() + 30s; }

TEST(BroadcastTest, ZeroCapacityIsRefused) {
  auto created = channel<int>(0);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), CreateError::ZeroCapacity);
  EXPECT_EQ(describe(created.error()), "channel capacity must be at least 1");
}

TEST(BroadcastTest, EveryActiveReceiverGetsEveryItemInOrder) {
  auto [tx, rx] = make(8);
  // Created before anything is published, so it starts at the same position as `rx` and is due all
  // three items.
  Receiver<int> second = rx.new_receiver();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.try_publish(i).has_value());
  EXPECT_EQ(drain(rx), "1 2 3 empty");
  EXPECT_EQ(drain(second), "1 2 3 empty");
  EXPECT_EQ(tx.len(), 0u);  // read by everyone: released
}

TEST(BroadcastTest, OverflowDiscardsTheOldestAndTellsLaggingReceivers) {
  struct Case {
    const char* name;
    size_t capacity;
    int published;
    std::string lagging_sees;
  };
  // With one share the missed count is the number published minus the capacity: 10 items into 3
  // places discard 7, leaving 8, 9 and 10.
  const Case cases[] = {
      {"fits exactly", 3, 3, "1 2 3 empty"},
      {"one too many", 3, 4, "overflow(1) 2 3 4 empty"},
      {"far behind", 3, 10, "overflow(7) 8 9 10 empty"},
      {"capacity one", 1, 5, "overflow(4) 5 empty"},
      {"capacity ten, eleventh discards the first", 10, 11, "overflow(1) 2 3 4 5 6 7 8 9 10 11 empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `lagging` reads nothing until the loop is over, so it keeps the queue filled and forces the
    // discards. `keeping_up` reads after each publish and must never notice them.
    auto [tx, lagging] = make(c.capacity);
    Receiver<int> keeping_up = lagging.new_receiver();
    std::string kept_up;
    for (int i = 1; i <= c.published; ++i) {
      ASSERT_TRUE(tx.try_publish(i).has_value());  // never waits, never fails
      // Dereferenced without a check: the item just published must be there, with no overflow
      // report before it.
      kept_up += std::to_string(*keeping_up.try_recv()) + ' ';
      EXPECT_LE(tx.len(), c.capacity);
    }
    EXPECT_EQ(drain(lagging), c.lagging_sees);
    EXPECT_EQ(drain(keeping_up), "empty");
  }
}

// Items of the share tests: the hundreds digit is the share (publisher), e.g. 103 is publisher 1's third.
uint64_t publisher_of(const int& item) { return static_cast<uint64_t>(item / 100); }

// Same as `make` with overflow on, except that the channel is given a function that assigns each
// item to a share: 103 / 100 is share 1, 201 / 100 is share 2. When the queue is full, the shares
// decide which item is discarded.
std::pair<Sender<int>, Receiver<int>> make_shared_by_publisher(size_t capacity) {
  auto created = channel<int>(capacity, publisher_of);
  EXPECT_TRUE(created.has_value());
  auto ends = std::move(*created);
  ends.first.set_overflow(true);
  return ends;
}

TEST(BroadcastTest, OverflowWithSharesDiscardsTheOldestItemOfTheLargestShare) {
  struct Case {
    const char* name;
    bool shares;
    size_t capacity;
    std::vector<int> published;
    std::string lagging_sees;
  };
  // In the first case 201, 101, 102 and 103 fill the four places. Publishing 104, 105 and 106 then
  // removes 101, 102 and 103 in turn, since share 1 is the largest each time. The gap lies behind
  // 201, so the receiver gets 201 first and the overflow of 3 after it. In the fifth case share 1
  // loses 101 and 102, then 203 finds share 2 with two items against one and removes 201, which
  // leaves two separate gaps.
  const Case cases[] = {
      {"a fast publisher displaces only its own items", true, 4, {201, 101, 102, 103, 104, 105, 106},
       "201 overflow(3) 104 105 106 empty"},
      {"without shares the same sequence loses the slow publisher's item", false, 4,
       {201, 101, 102, 103, 104, 105, 106}, "overflow(3) 103 104 105 106 empty"},
      {"equal shares give up their oldest item first", true, 4, {101, 201, 102, 202, 103, 203},
       "overflow(2) 102 202 103 203 empty"},
      {"three publishers, the gap is reported where it is", true, 5, {101, 201, 301, 102, 103, 104, 202},
       "overflow(1) 201 301 overflow(1) 103 104 202 empty"},
      {"the victim moves when another share grows larger", true, 3, {101, 102, 103, 201, 202, 203},
       "overflow(2) 103 overflow(1) 202 203 empty"},
      {"capacity one keeps only the newest", true, 1, {101, 201, 102}, "overflow(2) 102 empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, lagging] = c.shares ? make_shared_by_publisher(c.capacity) : make(c.capacity);
    Receiver<int> keeping_up = lagging.new_receiver();
    for (int item : c.published) {
      ASSERT_TRUE(tx.try_publish(item).has_value());
      // Emptying this receiver after each publish means it has already read every item that is
      // discarded later, so none of the discards may show up as an overflow here.
      EXPECT_EQ(drain(keeping_up), std::to_string(item) + " empty");
      EXPECT_LE(tx.len(), c.capacity);
    }
    EXPECT_EQ(drain(lagging), c.lagging_sees);
    EXPECT_EQ(tx.len(), 0u);  // read by both: released
  }
}

// Receivers before, at and after an item discarded from the middle of the queue: each that had not
// received it counts it once, and none skips or repeats another item.
TEST(BroadcastTest, ItemDiscardedFromTheMiddleIsMissedOnlyByReceiversThatHadNotReceivedIt) {
  auto [tx, behind] = make_shared_by_publisher(4);
  Receiver<int> at_it = behind.new_receiver();
  Receiver<int> past_it = behind.new_receiver();
  // Fills all four places with one item of share 1 and three of share 2, so the next publish has
  // to discard from the middle: 201, not the older 101.
  for (int item : {101, 201, 202, 203}) ASSERT_TRUE(tx.try_publish(item).has_value());
  // Sets up the three positions: `behind` has read nothing, `at_it` is due 201 next, and `past_it`
  // has read 201 and is due 203.
  EXPECT_EQ(*at_it.try_recv(), 101);
  for (int expected : {101, 201, 202}) EXPECT_EQ(*past_it.try_recv(), expected);

  ASSERT_TRUE(tx.try_publish(204).has_value());  // publisher 2 holds three: its 201 goes
  EXPECT_EQ(tx.len(), 4u);
  // The copy takes over the position of `behind` and so has the same gap ahead of it, while
  // `fresh` starts after 204 and is due nothing yet.
  Receiver<int> copy_of_behind = behind;
  Receiver<int> fresh = behind.new_receiver();

  EXPECT_EQ(drain(behind), "101 overflow(1) 202 203 204 empty");
  EXPECT_EQ(drain(copy_of_behind), "101 overflow(1) 202 203 204 empty");
  EXPECT_EQ(drain(at_it), "overflow(1) 202 203 204 empty");
  // This receiver got 201 before it was discarded, so it must not count it as missed.
  EXPECT_EQ(drain(past_it), "203 204 empty");
  EXPECT_EQ(drain(fresh), "empty");
  EXPECT_EQ(tx.len(), 0u);

  // All five receivers should now stand at the same place. A position shifted by the discarded
  // item would show here as a repeated item, a skipped one or a stray overflow.
  ASSERT_TRUE(tx.try_publish(102).has_value());
  for (Receiver<int>* rx : {&behind, &copy_of_behind, &at_it, &past_it, &fresh}) EXPECT_EQ(drain(*rx), "102 empty");
}

TEST(BroadcastTest, WithoutOverflowAFullChannelRefusesUntilRoomIsMade) {
  auto [tx, rx] = make(2, /*overflow=*/false);
  ASSERT_TRUE(tx.try_publish(1).has_value());
  ASSERT_TRUE(tx.try_publish(2).has_value());
  // The refusal must leave the queue as it was and hand the item back; the final drain would show
  // a 3 that had been queued by mistake.
  auto refused = tx.try_publish(3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, PublishFailure::Full);
  EXPECT_EQ(refused.error().item, 3);
  // `rx` is the only receiver, so its reading of 1 releases the item and frees the place that the
  // next publish needs.
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_TRUE(tx.try_publish(3).has_value());
  EXPECT_EQ(drain(rx), "2 3 empty");
}

TEST(BroadcastTest, PublishingIntoRoomRefusesAFullChannelInEitherMode) {
  for (bool overflow : {true, false}) {
    SCOPED_TRACE(overflow ? "overflow mode" : "overflow mode off");
    auto [tx, rx] = make(2, overflow);
    ASSERT_TRUE(tx.try_publish_into_room(1).has_value());
    ASSERT_TRUE(tx.try_publish_into_room(2).has_value());
    auto refused = tx.try_publish_into_room(3);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, PublishFailure::Full);
    EXPECT_EQ(refused.error().item, 3);
    EXPECT_EQ(*rx.try_recv(), 1);
    EXPECT_TRUE(tx.try_publish_into_room(3).has_value());
    EXPECT_EQ(drain(rx), "2 3 empty");
  }
}

TEST(BroadcastTest, CopyOfAnActiveEndStartsAtItsPosition) {
  auto [tx, module_end] = make(3);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(tx.try_publish(i).has_value());
  // The original never reads, so the channel retains the newest three.
  Receiver<int> handler_end = module_end;
  EXPECT_EQ(tx.receiver_count(), 2u);
  // The copy was made at the original's position, before item 1. Items 1 and 2 have been
  // discarded, so it reports 2 missed, just as the original would have done.
  EXPECT_EQ(drain(handler_end), "overflow(2) 3 4 5 empty");
  ASSERT_TRUE(tx.try_publish(6).has_value());
  EXPECT_EQ(drain(handler_end), "6 empty");
  // Publishing 6 into the full queue discarded 3 as well. The original had not read it and now
  // misses 1, 2 and 3; the copy already had it and saw no overflow.
  EXPECT_EQ(drain(module_end), "overflow(3) 4 5 6 empty");
}

TEST(BroadcastTest, NewActiveEndsSeeOnlyWhatIsPublishedAfterwards) {
  auto [tx, rx] = make(4);
  ASSERT_TRUE(tx.try_publish(1).has_value());
  Receiver<int> fresh = rx.new_receiver();
  // Deactivating gives up the position, and activating takes a new one at the current end of the
  // queue. The end made on the next line therefore starts after item 1, like `fresh`.
  InactiveReceiver<int> inactive = rx.new_receiver().deactivate();
  Receiver<int> from_inactive = inactive.activate_cloned();
  ASSERT_TRUE(tx.try_publish(2).has_value());
  EXPECT_EQ(drain(fresh), "2 empty");
  EXPECT_EQ(drain(from_inactive), "2 empty");
  EXPECT_EQ(drain(rx), "1 2 empty");
}

TEST(BroadcastTest, InactiveEndsHoldNoPositionAndCountSeparately) {
  auto [tx, rx] = make(4);
  // Deactivation consumes the active receiver. None is left, yet the inactive end keeps the
  // channel open, which is why the publish below fails with Inactive and not with Closed.
  InactiveReceiver<int> inactive = std::move(rx).deactivate();
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.inactive_receiver_count(), 1u);
  EXPECT_FALSE(tx.is_closed());

  auto refused = tx.try_publish(1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, PublishFailure::Inactive);
  EXPECT_EQ(refused.error().item, 1);

  InactiveReceiver<int> copy = inactive;
  EXPECT_EQ(copy.inactive_receiver_count(), 2u);
  // Activating by move converts this end instead of adding one: the inactive count falls from 2 to
  // 1 as the active count rises to 1.
  Receiver<int> active = std::move(copy).activate();
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_EQ(tx.inactive_receiver_count(), 1u);
  ASSERT_TRUE(tx.try_publish(2).has_value());
  EXPECT_EQ(tx.len(), 1u);
  // Deactivating the only reader releases what was queued for it.
  InactiveReceiver<int> again = std::move(active).deactivate();
  EXPECT_EQ(tx.len(), 0u);
  EXPECT_EQ(tx.inactive_receiver_count(), 2u);
}

TEST(BroadcastTest, ClosingWhenTheLastSenderOrReceiverGoes) {
  struct Case {
    const char* name;
    bool drop_senders;
    bool keep_inactive;
    bool closed;
  };
  const Case cases[] = {
      {"last sender dropped", true, false, true},
      {"last receiver dropped", false, false, true},
      {"an inactive end keeps it open", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = channel<int>(4);
    // Both ends are held in optionals so that each case can destroy one at a chosen moment.
    auto tx = std::make_optional(std::move(created->first));
    auto rx = std::make_optional(std::move(created->second));
    // Dropping `tx` alone must not close the channel while this sender exists. In the cases that
    // drop the receiver it plays no part in the outcome.
    Sender<int> observer_tx = *tx;  // a second sender, dropped below when senders go
    std::optional<InactiveReceiver<int>> inactive;
    // Made from an extra receiver, so `rx` itself stays active until the case drops it.
    if (c.keep_inactive) inactive = rx->new_receiver().deactivate();
    if (c.drop_senders) {
      ASSERT_TRUE(tx->try_publish(7).has_value());
      tx.reset();
      EXPECT_FALSE(rx->is_closed());
      { Sender<int> last = std::move(observer_tx); }
      EXPECT_TRUE(rx->is_closed());
      // Drains what was queued before reporting the end.
      EXPECT_EQ(drain(*rx), "7 closed");
      EXPECT_EQ(describe(rx->try_recv().error()), "receiving from an empty and closed channel");
    } else {
      rx.reset();
      EXPECT_EQ(tx->is_closed(), c.closed);
      auto result = tx->try_publish(9);
      ASSERT_FALSE(result.has_value());
      // With no receiving end left the channel is closed for good; with an inactive one it is
      // still open and merely has nobody to deliver to.
      EXPECT_EQ(result.error().kind, c.closed ? PublishFailure::Closed : PublishFailure::Inactive);
      EXPECT_EQ(result.error().item, 9);
    }
  }
}

TEST(BroadcastTest, ExplicitCloseReportsOnlyOnce) {
  auto [tx, rx] = make(2);
  // Either end can close the channel, and the return value tells whether this call was the one
  // that did it. The second call, from the other end, finds it closed already.
  EXPECT_TRUE(rx.close());
  EXPECT_FALSE(tx.close());
  EXPECT_EQ(tx.try_publish(1).error().kind, PublishFailure::Closed);
  EXPECT_EQ(drain(rx), "closed");
}

TEST(BroadcastTest, BlockingReceiveOutcomes) {
  struct Case {
    const char* name;
    bool publish;
    bool close;
    bool cancel;
    bool past_deadline;
    WaitKind expected;
  };
  // Each case makes exactly one outcome ready. With several ready at once the choice is random, as
  // a later test shows, and a single expected value would not hold.
  const Case cases[] = {
      {"item", true, false, false, false, WaitKind::Item},
      {"closed", false, true, false, false, WaitKind::Closed},
      {"deadline passed", false, false, false, true, WaitKind::TimedOut},
      {"token cancelled", false, false, true, false, WaitKind::Cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make(2);
    CancellationToken token;
    if (c.publish) {
      ASSERT_TRUE(tx.try_publish(5).has_value());
    }
    if (c.close) tx.close();
    if (c.cancel) token.cancel();
    // A deadline of the current moment has been reached by the time the call looks at it, so this
    // case ends without a real wait.
    auto outcome = rx.recv_until(c.past_deadline ? Clock::now() : soon(), token);
    EXPECT_EQ(outcome.kind, c.expected);
    EXPECT_EQ(outcome.item.has_value(), c.expected == WaitKind::Item);
  }
}

TEST(BroadcastTest, BlockingReceiveReportsOverflowThenTheOldestRetained) {
  auto [tx, rx] = make(2);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(tx.try_publish(i).has_value());
  // The overflow takes up a whole call and carries no item. Five items into two places discard 1,
  // 2 and 3, so this call reports 3 and the next one returns 4.
  auto first = rx.recv_until(soon());
  EXPECT_EQ(first.kind, WaitKind::Overflowed);
  EXPECT_EQ(first.missed, 3u);
  auto second = rx.recv_until(soon());
  ASSERT_EQ(second.kind, WaitKind::Item);
  EXPECT_EQ(*second.item, 4);
}

TEST(BroadcastTest, BlockedReceiverIsWokenByEachEvent) {
  struct Case {
    const char* name;
    WaitKind expected;
  };
  const Case cases[] = {{"publish", WaitKind::Item}, {"close", WaitKind::Closed}, {"cancel", WaitKind::Cancelled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make(2);
    CancellationToken token;
    std::atomic<bool> waiting{false};
    // The thread uses `tx` by reference, so its end does not drop the sender. Otherwise the
    // channel could close and Closed could compete with the expected outcome.
    std::thread other([&, kind = c.expected] {
      // Wait until the receiver has announced itself; whether it is already blocked or not, the
      // outcome must be the same.
      while (!waiting.load()) std::this_thread::yield();
      if (kind == WaitKind::Item) (void)tx.try_publish(1);
      if (kind == WaitKind::Closed) tx.close();
      if (kind == WaitKind::Cancelled) token.cancel();
    });
    waiting = true;
    auto outcome = rx.recv_until(soon(), token);
    other.join();
    EXPECT_EQ(outcome.kind, c.expected);
  }
}

TEST(BroadcastTest, SimultaneousOutcomesAreChosenAtRandom) {
  // With an item queued, the token cancelled and the deadline passed, every one of the three
  // must turn up; with 300 tries, missing one by chance has a probability below 1e-50.
  auto [tx, rx] = make(1);
  CancellationToken token;
  token.cancel();
  std::set<WaitKind> seen;
  // The channel holds one item and is refilled only after a round has taken it, so an item is
  // ready in every round. The token stays cancelled throughout. If the three outcomes are equally
  // likely, a given one stays out of all 300 rounds with a probability of (2/3)^300, about 1e-53.
  for (int i = 0; i < 300; ++i) {
    if (tx.len() == 0) {
      ASSERT_TRUE(tx.try_publish(i).has_value());
    }
    seen.insert(rx.recv_until(Clock::now() - 1s, token).kind);
  }
  EXPECT_EQ(seen, (std::set<WaitKind>{WaitKind::Item, WaitKind::TimedOut, WaitKind::Cancelled}));

  // Two of three ready: only those two, both of them.
  seen.clear();
  for (int i = 0; i < 300; ++i) {
    if (tx.len() == 0) {
      ASSERT_TRUE(tx.try_publish(i).has_value());
    }
    // The far deadline takes TimedOut out of the draw, leaving the item and the cancelled token.
    seen.insert(rx.recv_until(soon(), token).kind);
  }
  EXPECT_EQ(seen, (std::set<WaitKind>{WaitKind::Item, WaitKind::Cancelled}));
}

TEST(BroadcastTest, PublishingWaitsForAnActiveReceiver) {
  auto created = channel<int>(2);
  Sender<int> tx = std::move(created->first);
  tx.set_overflow(true);
  // The inactive end keeps the channel open until the activator runs; without it the publish would
  // fail as closed instead of waiting.
  InactiveReceiver<int> inactive = std::move(created->second).deactivate();

  std::optional<Receiver<int>> active;
  std::thread activator([&] {
    // Activation happens while (or before) the publisher waits; either way the item must arrive.
    active.emplace(inactive.activate_cloned());
  });
  auto result = tx.publish_until(42, soon());
  // Joined before `active` is read: the publish can succeed as soon as the receiver is activated,
  // possibly before the other thread has finished storing it in the optional.
  activator.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(drain(*active), "42 empty");
}

TEST(BroadcastTest, WaitingPublisherGivesTheItemBackWhenItStops) {
  struct Case {
    const char* name;
    PublishFailure expected;
  };
  const Case cases[] = {
      {"deadline", PublishFailure::TimedOut},
      {"cancelled", PublishFailure::Cancelled},
      {"closed", PublishFailure::Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = channel<int>(2);
    Sender<int> tx = std::move(created->first);
    // No receiver is ever activated here, so the publish cannot succeed and must end for the
    // reason the case sets up.
    InactiveReceiver<int> inactive = std::move(created->second).deactivate();
    CancellationToken token;
    // Does nothing in the deadline case. In the others it may act before or during the wait, and
    // the result must be the same.
    std::thread stopper([&, kind = c.expected] {
      if (kind == PublishFailure::Cancelled) token.cancel();
      if (kind == PublishFailure::Closed) inactive.close();
    });
    // Only the deadline case gets a short limit. The others get a far one, so that a timeout
    // cannot come before the cancellation or the close.
    auto deadline = c.expected == PublishFailure::TimedOut ? Clock::now() + 10ms : soon();
    auto result = tx.publish_until(8, deadline, token);
    stopper.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.expected);
    EXPECT_EQ(result.error().item, 8);
  }
}

TEST(BroadcastTest, WithoutOverflowABlockedPublisherWaitsForRoom) {
  auto [tx, rx] = make(1, /*overflow=*/false);
  ASSERT_TRUE(tx.try_publish(1).has_value());
  // Reading 1 releases the only place, which is what lets the publish of 2 go through whether it
  // is already blocked or not.
  std::thread reader([&] { EXPECT_EQ(rx.recv_until(soon()).item, 1); });
  EXPECT_TRUE(tx.publish_until(2, soon()).has_value());
  // The reader thread uses `rx` too, so it must be finished before `rx` is drained here.
  reader.join();
  EXPECT_EQ(drain(rx), "2 empty");
}

TEST(BroadcastTest, ManyPublishersAndReceiversAcrossThreads) {
  // Each receiver must see every publisher's items in that publisher's order, without loss when
  // the channel is large enough to hold everything.
  constexpr int PUBLISHERS = 3, PER_PUBLISHER = 200, RECEIVERS = 3;
  // `rx` is an active receiver that never reads, so no item is released while the test runs. The
  // capacity must hold all 3 * 200 = 600 items; with less, the publishers would block until their
  // deadline and fail.
  auto [tx, rx] = make(PUBLISHERS * PER_PUBLISHER, /*overflow=*/false);
  std::vector<Receiver<int>> receivers;
  // Created before the first publish, because a new receiver sees only what is published after it.
  for (int r = 0; r < RECEIVERS; ++r) receivers.push_back(rx.new_receiver());
  // Sized in advance so that each thread appends to its own inner vector and the outer one never
  // changes while they run.
  std::vector<std::vector<int>> received(RECEIVERS);
  std::vector<std::thread> threads;
  for (int r = 0; r < RECEIVERS; ++r) {
    threads.emplace_back([&, r] {
      for (;;) {
        auto outcome = receivers[r].recv_until(soon());
        if (outcome.kind != WaitKind::Item) break;
        received[r].push_back(*outcome.item);
      }
    });
  }
  {
    std::vector<std::thread> publishers;
    for (int p = 0; p < PUBLISHERS; ++p) {
      // Each thread gets its own copy of the sender. The original must stay alive until they are
      // joined, and is dropped after that to close the channel.
      publishers.emplace_back([tx = tx, p]() mutable {
        // The publisher is encoded in the thousands: publisher 1's item 7 is 1007, decoded below
        // as 1007 / 1000 = 1 and 1007 % 1000 = 7. This works only while PER_PUBLISHER is at most
        // 1000.
        for (int i = 0; i < PER_PUBLISHER; ++i) ASSERT_TRUE(tx.publish_until(p * 1000 + i, soon()).has_value());
      });
    }
    for (auto& publisher : publishers) publisher.join();
  }
  { Sender<int> last = std::move(tx); }  // closes: receivers drain and stop
  for (auto& thread : threads) thread.join();
  for (int r = 0; r < RECEIVERS; ++r) {
    SCOPED_TRACE(r);
    ASSERT_EQ(received[r].size(), size_t{PUBLISHERS * PER_PUBLISHER});
    // Holds the next item number expected from each publisher. Items of different publishers may
    // interleave in any way, but each publisher's own numbers must rise from 0 without a gap or a
    // repeat.
    std::vector<int> next(PUBLISHERS, 0);
    for (int value : received[r]) {
      int p = value / 1000;
      EXPECT_EQ(value % 1000, next[p]++);
    }
  }
}

TEST(BroadcastTest, ErrorTexts) {
  EXPECT_EQ(describe(RecvError{RecvErrorKind::Closed}), "receiving from an empty and closed channel");
  // The missed count appears only in the overflow text; the other two errors are built without
  // one.
  EXPECT_EQ(describe(RecvError{RecvErrorKind::Overflowed, 4}), "receiving skipped 4 items");
  EXPECT_EQ(describe(RecvError{RecvErrorKind::Empty}), "receiving from an empty channel");
}

}  // namespace
}  // namespace rt::broadcast
