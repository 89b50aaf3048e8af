// The bottleneck's departure times without sockets: below the rate nothing waits, above it the queue
// fills to its length and the tail is dropped, back-to-back datagrams leave exactly one crossing time
// apart, and a queue of 0 ms passes only what finds the link idle.
#include <gtest/gtest.h>

#include <vector>

#include "tools/relay/bottleneck.h"

namespace relay {
namespace {

using namespace std::chrono_literals;
using Clock = Bottleneck::Clock;

TEST(Bottleneck, DepartureTimesAndTailDrops) {
  struct Case {
    const char* name;
    LinkConfig link;
    size_t bytes;                     // of every datagram
    std::chrono::nanoseconds crossing;  // bytes*8/rate
    std::chrono::nanoseconds interval;  // between arrivals
    int count;
    int admitted;    // how many cross
    int first_drop;  // index of the first dropped datagram, -1 for none
    bool waits;      // whether any datagram waits for the link
  };
  const std::vector<Case> cases = {
      {"unlimited", {.rate_mbit = 0}, 1000, 0ns, 0ns, 100, 100, -1, false},
      {"half the rate", {.rate_mbit = 8}, 1000, 1ms, 2ms, 100, 100, -1, false},
      {"exactly the rate", {.rate_mbit = 8}, 1000, 1ms, 1ms, 100, 100, -1, false},
      // Datagram i would wait i/2 ms: up to 10 ms fits, then every second one finds the queue full.
      {"twice the rate", {.rate_mbit = 8, .queue = 10ms}, 1000, 1ms, 500us, 100, 21 + 39, 21, true},
      {"a burst within the queue", {.rate_mbit = 12}, 1500, 1ms, 0ns, 51, 51, -1, true},
      {"a burst beyond the queue", {.rate_mbit = 12}, 1500, 1ms, 0ns, 80, 51, 51, true},
      // Datagram i would wait i*2/3 crossings: 30 fit in 5 ms, then one in three crosses.
      {"40 Mbit/s, three times the rate", {.rate_mbit = 40, .queue = 5ms}, 1250, 250us, 250us / 3, 300, 30 + 90, 30,
       true},
      {"no queue, twice the rate", {.rate_mbit = 8, .queue = 0ms}, 1000, 1ms, 500us, 100, 50, 1, false},
      {"no queue, a burst", {.rate_mbit = 5, .queue = 0ms}, 1250, 2ms, 0ns, 10, 1, 1, false},
  };
  const auto origin = Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bottleneck link(c.link);
    int admitted = 0, first_drop = -1;
    bool waited = false;
    std::optional<Clock::time_point> previous;
    for (int i = 0; i < c.count; ++i) {
      const auto arrival = origin + i * c.interval;
      const auto departure = link.admit(c.bytes, arrival);
      if (!departure) {
        if (first_drop < 0) first_drop = i;
        continue;
      }
      ++admitted;
      const auto wait = *departure - c.crossing - arrival;
      ASSERT_GE(wait, 0ns) << "datagram " << i << " left before it crossed";
      ASSERT_LE(wait, c.link.queue) << "datagram " << i << " waited longer than the queue";
      waited = waited || wait > 0ns;
      if (previous) {
        ASSERT_GE(*departure - *previous, c.crossing) << "datagram " << i << " overlapped the one before";
        if (wait > 0ns) {
          ASSERT_EQ(*departure - *previous, c.crossing) << "datagram " << i << " waited on an idle link";
        }
      }
      previous = departure;
    }
    EXPECT_EQ(admitted, c.admitted);
    EXPECT_EQ(first_drop, c.first_drop);
    EXPECT_EQ(waited, c.waits);
  }
}

}  // namespace
}  // namespace relay
