// The encoder's buffer holds max-burst of the link at the encoder's bit rate, never more than the
// encoder was given and never nothing, and follows the link's rate only where the bit rate was lowered
// for it.
#include "gst-plugin/src/p2psink/burst_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace sorvane {
namespace {

TEST(BurstLimitTest, TheBufferHoldsTheBurstOfTheLinkAtTheBitRate) {
  struct Case {
    const char* name;
    uint32_t burst_ms;
    uint64_t link_bits_per_second;
    uint32_t bitrate_kbps;
    uint32_t ceiling_ms;
    uint32_t expected_ms;
  };
  const Case cases[] = {
      {"an encoder at 80 % of the link gets a quarter more than the burst", 80, 4'000'000, 3200, 200, 100},
      {"an encoder at the link's rate gets the burst", 80, 4'000'000, 4000, 200, 80},
      {"an encoder above the link's rate gets less", 80, 4'000'000, 8000, 200, 40},
      {"the encoder's own smaller buffer is kept", 80, 4'000'000, 3200, 50, 50},
      {"a fast link does not enlarge the buffer", 80, 100'000'000, 3200, 200, 200},
      {"a tiny share still leaves 1 ms", 1, 1000, 20'000, 600, 1},
      {"an encoder without a buffer keeps none", 80, 4'000'000, 3200, 0, 0},
      {"a bit rate of 0 leaves the buffer", 80, 4'000'000, 0, 300, 300},
      {"the largest link rate does not overflow", 80, std::numeric_limits<uint64_t>::max(), 1, 10'000, 10'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buffer_ms_for_burst(c.burst_ms, c.link_bits_per_second, c.bitrate_kbps, c.ceiling_ms), c.expected_ms);
  }
}

LinkObservation bottleneck(uint64_t bits_per_second) { return {bits_per_second, true}; }
LinkObservation not_limited(uint64_t bits_per_second) { return {bits_per_second, false}; }

TEST(BurstLimitTest, TheBufferFollowsTheRateTheBitRateWasLoweredFor) {
  struct Step {
    uint32_t burst_ms;
    uint32_t bitrate_kbps;
    std::optional<uint32_t> changed_to;
    std::optional<LinkObservation> slowest;
    std::optional<uint32_t> expected_ms;
  };
  struct Case {
    const char* name;
    uint32_t given_ms;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"nothing is set before the link was a bottleneck", 200,
       {{80, 8000, std::nullopt, std::nullopt, std::nullopt},
        {80, 8000, std::nullopt, not_limited(4'000'000), std::nullopt},
        {80, 8400, 8400, not_limited(4'000'000), std::nullopt},
        {80, 8400, std::nullopt, bottleneck(4'000'000), std::nullopt}}},
      {"lowered at a bottleneck: max-burst of that link at the new bit rate", 200,
       {{80, 3200, 3200, bottleneck(4'000'000), 100}}},
      {"a probe's rise shrinks the buffer against the same link", 200,
       {{80, 3200, 3200, bottleneck(4'000'000), 100}, {80, 4000, 4000, not_limited(3'500'000), 80}}},
      {"a high sample of a filled window without a change moves nothing", 200,
       {{80, 3200, 3200, bottleneck(4'000'000), 100},
        {80, 3200, std::nullopt, bottleneck(8'000'000), std::nullopt},
        {80, 3360, 3360, not_limited(3'000'000), 95}}},
      {"a new lowering takes the new link", 200,
       {{80, 3200, 3200, bottleneck(4'000'000), 100}, {80, 1500, 1500, bottleneck(2'000'000), 106},
        {80, 2000, 2000, not_limited(1'000'000), 80}}},
      {"a change of max-burst refits at once, 0 gives the encoder's own back", 200,
       {{80, 3200, 3200, bottleneck(4'000'000), 100}, {40, 3200, std::nullopt, std::nullopt, 50},
        {40, 3200, std::nullopt, std::nullopt, std::nullopt}, {0, 3200, std::nullopt, std::nullopt, 200}}},
      {"the same buffer is not set again", 200,
       {{80, 3000, 3000, bottleneck(4'000'000), 106}, {80, 3010, 3010, not_limited(3'000'000), std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferFitter fitter(c.given_ms);
    int index = 0;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(index++);
      EXPECT_EQ(fitter.fit(step.burst_ms, step.bitrate_kbps, step.changed_to, step.slowest), step.expected_ms);
    }
  }
}

}  // namespace
}  // namespace sorvane
