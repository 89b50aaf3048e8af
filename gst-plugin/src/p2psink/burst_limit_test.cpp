// The encoder's buffer holds max-burst of the link at the encoder's bit rate, never more than the
// encoder was given and never nothing.
#include "gst-plugin/src/p2psink/burst_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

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

}  // namespace
}  // namespace sorvane
