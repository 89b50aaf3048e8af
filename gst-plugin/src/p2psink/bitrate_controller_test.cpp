// The bit rate follows the slowest link only while that link is the bottleneck, rises slowly
// otherwise, keeps within its floor and ceiling and changes at most once a second.
#include "gst-plugin/src/p2psink/bitrate_controller.h"

#include <gtest/gtest.h>

#include <vector>

namespace sorvane {
namespace {

using std::chrono::milliseconds;

// One decide call: its time in milliseconds after the case's start, the observation passed in and
// the result wanted. An empty `slowest` means no rate sample; an empty `expected` means the rate
// is held.
struct Step {
  int at_ms;
  std::optional<LinkObservation> slowest;
  std::optional<uint32_t> expected;
};

// Takes bits per second, although the controller's rates are in kbit/s: limited(1'000'000) gives a
// target of 800 after the 80 % share.
LinkObservation limited(uint64_t bits_per_second) { return {bits_per_second, true}; }
LinkObservation unlimited(uint64_t bits_per_second) { return {bits_per_second, false}; }

TEST(BitrateControllerTest, FollowsTheBottleneckAndProbesOtherwise) {
  struct Case {
    const char* name;
    BitrateLimits limits;
    uint32_t initial_kbps;
    // The steps share one controller, so their times must not decrease, and each result depends on
    // the timers and the rate left by the steps before it.
    std::vector<Step> steps;
  };
  // The waits end inclusively: a change is allowed exactly 1000 ms after the last one, and a probe
  // after exactly 2000 ms of calm. The steps at 999 and 1000 ms, and those at 3400 and 3500 ms,
  // sit on either side of such an edge. In the ceiling case 1000 rises by 50 to 1050 at 2000 ms;
  // 3000 ms is too early for the next probe, and at 4000 ms the step of 53 would give 1103, which
  // is cut to 1080.
  const Case cases[] = {
      {"an encoder outside the limits is brought inside at once, with no peer yet",
       {500, 4000}, 8000, {{0, std::nullopt, 4000}, {100, std::nullopt, std::nullopt}}},
      {"an encoder below the floor is raised to it", {500, 4000}, 100, {{0, std::nullopt, 500}}},
      {"without peers nothing changes", {100, 4000}, 2048,
       {{0, std::nullopt, std::nullopt}, {5000, std::nullopt, std::nullopt}, {20000, std::nullopt, std::nullopt}}},
      {"a bottlenecked link lowers to its share of the delivery rate", {100, 4000}, 2048,
       {{0, limited(1'000'000), 800}}},
      {"a lower target stops at the floor", {500, 4000}, 2048, {{0, limited(200'000), 500}}},
      {"a target within the hysteresis holds", {100, 4000}, 2048,
       // 80 % of 2.4 Mbit/s is 1920 kbit/s, less than 10 % below 2048.
       {{0, limited(2'400'000), std::nullopt}, {1500, limited(2'400'000), std::nullopt}}},
      {"a bottleneck faster than the bit rate does not raise it", {100, 4000}, 1000,
       {{0, limited(10'000'000), std::nullopt}, {1500, limited(10'000'000), std::nullopt},
        {3000, limited(10'000'000), std::nullopt}}},
      {"a slow rate without a bottleneck is what was sent, never a reason to lower", {100, 4000}, 2048,
       {{0, unlimited(100'000), std::nullopt}, {1000, unlimited(100'000), std::nullopt},
        {2000, unlimited(100'000), 2150}}},
      {"at most one change a second", {100, 4000}, 2048,
       {{0, limited(1'000'000), 800}, {500, limited(500'000), std::nullopt}, {999, limited(500'000), std::nullopt},
        {1000, limited(500'000), 400}}},
      {"probing rises by steps to the ceiling and stops there", {100, 1080}, 1000,
       {{0, unlimited(900'000), std::nullopt}, {2000, unlimited(900'000), 1050}, {3000, unlimited(900'000), std::nullopt},
        {4000, unlimited(900'000), 1080}, {6000, unlimited(900'000), std::nullopt},
        {9000, unlimited(900'000), std::nullopt}}},
      {"a bottleneck restarts the probe's wait", {100, 4000}, 2048,
       {{0, unlimited(1'000'000), std::nullopt}, {1500, limited(2'400'000), std::nullopt},
        {2000, unlimited(1'000'000), std::nullopt}, {3400, unlimited(1'000'000), std::nullopt},
        {3500, unlimited(1'000'000), 2150}}},
      {"a bottleneck seen during the wait after a change also restarts it", {100, 4000}, 2048,
       {{0, limited(1'000'000), 800}, {900, limited(2'000'000), std::nullopt}, {2000, unlimited(500'000), std::nullopt},
        {2900, unlimited(500'000), 840}}},
      {"a bottleneck without a rate sample holds", {100, 4000}, 2048, {{0, limited(0), std::nullopt}}},
      {"a tiny bit rate still probes by 1 kbit/s", {1, 4000}, 10, {{0, unlimited(1000), std::nullopt},
                                                                   {2000, unlimited(1000), 11}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitrateController controller(c.limits, c.initial_kbps);
    // Time is an argument of decide, so fixed offsets from a made-up start replace sleeping and
    // the edges are hit exactly.
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    uint32_t expected_bitrate = c.initial_kbps;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.at_ms);
      EXPECT_EQ(controller.decide(start + milliseconds(step.at_ms), step.slowest), step.expected);
      // A held step leaves the earlier rate standing, so the getter is checked after every step,
      // including those that return nothing.
      if (step.expected) expected_bitrate = *step.expected;
      EXPECT_EQ(controller.bitrate_kbps(), expected_bitrate);
    }
  }
}

}  // namespace
}  // namespace sorvane
