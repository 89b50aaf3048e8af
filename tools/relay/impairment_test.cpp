// The relay's impairment decisions: a seeded plan reproduces itself, the shares of lost, duplicated
// and held-back datagrams follow the percentages, and blackhole windows and the manual toggle combine.
#include <gtest/gtest.h>

#include <vector>

#include "tools/relay/impairment.h"

namespace relay {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// Each call builds a fresh plan, so the sequence restarts from the seed and index i means the same
// draws in every result with that seed.
std::vector<Decision> draw(const ImpairmentConfig& config, int count) {
  ImpairmentPlan plan(config);
  std::vector<Decision> decisions;
  for (int i = 0; i < count; ++i) decisions.push_back(plan.next());
  return decisions;
}

TEST(ImpairmentPlan, SharesFollowThePercentagesAndTheSeedRepeatsThem) {
  struct Case {
    const char* name;
    ImpairmentConfig config;
    double dropped, duplicated, reordered;  // expected shares in percent of all datagrams
  };
  // Loss is decided first, so the other shares apply to the survivors only: with 2 percent lost, 3
  // percent duplicates come to 3 * 0.98 = 2.94 percent of all datagrams. In the last case 10
  // percent of the remaining 90 gives 9.
  const std::vector<Case> cases = {
      {"nothing", {}, 0, 0, 0},
      {"loss only", {.loss_percent = 2}, 2, 0, 0},
      {"all three", {.loss_percent = 2, .reorder_percent = 5, .duplicate_percent = 3}, 2, 3 * 0.98, 5 * 0.98},
      {"everything lost", {.loss_percent = 100, .reorder_percent = 50, .duplicate_percent = 50}, 100, 0, 0},
      {"every one twice", {.duplicate_percent = 100}, 0, 100, 0},
      {"other seed", {.loss_percent = 10, .reorder_percent = 10, .seed = 99}, 10, 0, 9},
  };
  constexpr int COUNT = 100'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decisions = draw(c.config, COUNT);
    double dropped = 0, duplicated = 0, reordered = 0;
    for (const auto& d : decisions) {
      // A bool adds as 0 or 1, so the sums are counts.
      dropped += d.drop;
      duplicated += d.duplicate;
      reordered += d.reorder;
      if (d.drop) {
        EXPECT_FALSE(d.duplicate || d.reorder) << "a lost datagram has no other fate";
      }
    }
    // Binomial spread at 100k draws is below 0.2 percentage points for these shares.
    EXPECT_NEAR(100.0 * dropped / COUNT, c.dropped, 0.3);
    EXPECT_NEAR(100.0 * duplicated / COUNT, c.duplicated, 0.3);
    EXPECT_NEAR(100.0 * reordered / COUNT, c.reordered, 0.3);

    const auto again = draw(c.config, COUNT);
    // Gathered into one flag so that a mismatch reports a single failure instead of up to 100,000.
    bool same = true;
    for (int i = 0; i < COUNT; ++i)
      same = same && again[i].drop == decisions[i].drop && again[i].duplicate == decisions[i].duplicate &&
             again[i].reorder == decisions[i].reorder;
    EXPECT_TRUE(same) << "the same seed gave other decisions";
  }
}

TEST(ImpairmentPlan, SeedsDifferAndDelaysAddUp) {
  ImpairmentConfig first{.loss_percent = 50, .seed = 1};
  ImpairmentConfig second{.loss_percent = 50, .seed = 2};
  const auto a = draw(first, 200);
  const auto b = draw(second, 200);
  // Two independent sequences at 50 percent loss disagree on about half of the 200 datagrams, near
  // 100, so the bound of 50 leaves wide room for chance.
  int differing = 0;
  for (int i = 0; i < 200; ++i) differing += a[i].drop != b[i].drop;
  EXPECT_GT(differing, 50) << "two seeds gave nearly the same losses";

  // The draws do not depend on the percentages: raising the loss only turns passing datagrams into lost
  // ones, so runs with different settings stay comparable.
  const auto lower = draw({.loss_percent = 2, .seed = 7}, 10'000);
  // With the seed shared, datagram i gets the same loss draw in both runs, and a draw below 2 is
  // also below 5. The reverse need not hold, so only this direction is checked.
  const auto higher = draw({.loss_percent = 5, .seed = 7}, 10'000);
  for (int i = 0; i < 10'000; ++i) {
    if (lower[i].drop) {
      ASSERT_TRUE(higher[i].drop) << "datagram " << i;
    }
  }

  // No loss here: a dropped decision returns before its send_after is set and would fail the check
  // below.
  const auto delayed = draw({.reorder_percent = 50, .reorder_delay = 30ms, .delay = 10ms}, 1000);
  for (const auto& d : delayed) EXPECT_EQ(d.send_after, d.reorder ? 40ms : 10ms);
}

TEST(Blackhole, WindowsAndTheToggleCombine) {
  // Start and length, not start and end: these windows cover 2 to 7 and 10 to 11 seconds.
  Blackhole blackhole({{Seconds(2), Seconds(5)}, {Seconds(10), Seconds(1)}});
  struct Case {
    double at;
    bool active;
  };
  // The times sit on and beside the edges: a window includes its start (2) and excludes its end (7
  // and 11).
  const std::vector<Case> scheduled = {{0, false}, {1.999, false}, {2, true},    {6.9, true},
                                       {7, false}, {10.5, true},   {11, false}, {100, false}};
  for (const auto& c : scheduled) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(blackhole.active(Seconds(c.at)), c.active);
  }
  blackhole.toggle();
  for (const auto& c : scheduled) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(blackhole.active(Seconds(c.at)), !c.active) << "a toggle inverts the schedule";
  }
  blackhole.toggle();
  EXPECT_FALSE(blackhole.active(Seconds(0)));

  EXPECT_EQ(blackhole.next_change(Seconds(0)), Seconds(2));
  // An edge at the queried time itself does not count, so from 2 the answer is the first window's
  // end, 2 + 5 = 7.
  EXPECT_EQ(blackhole.next_change(Seconds(2)), Seconds(7));
  EXPECT_EQ(blackhole.next_change(Seconds(8)), Seconds(10));
  EXPECT_EQ(blackhole.next_change(Seconds(11)), std::nullopt);
  EXPECT_EQ(Blackhole({}).next_change(Seconds(0)), std::nullopt);
}

}  // namespace
}  // namespace relay
