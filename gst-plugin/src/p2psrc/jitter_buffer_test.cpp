#include "gst-plugin/src/p2psrc/jitter_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvane {
namespace {

// The payload of a frame names its sequence number, so released payloads show which frame came out.
rt::Bytes payload_of(uint32_t sequence) { return rt::Bytes::copy_from(std::to_string(sequence)); }

struct Released {
  std::vector<std::string> payloads;
  uint64_t too_late = 0;
  uint64_t out_of_order = 0;
  size_t held = 0;
};

Released offer_all(JitterBuffer& buffer, ReorderCounters& counters, const std::vector<uint32_t>& arrivals,
                   uint32_t capacity) {
  Released result;
  for (uint32_t sequence : arrivals) {
    if (auto payload = buffer.offer(sequence, payload_of(sequence), capacity))
      result.payloads.emplace_back(payload->begin(), payload->end());
  }
  result.too_late = counters.too_late_drops.load();
  result.out_of_order = counters.out_of_order.load();
  result.held = buffer.held();
  return result;
}

TEST(JitterBufferTest, ReleasesInSequenceOrderAndCountsLateAndOutOfOrderFrames) {
  struct Case {
    const char* name;
    uint32_t capacity;
    std::vector<uint32_t> arrivals;
    std::vector<std::string> released;
    uint64_t too_late;
    uint64_t out_of_order;
    size_t held;
  };
  const Case cases[] = {
      {"worked example", 3, {1, 2, 3, 5, 4, 6, 2}, {"1", "2", "3", "4"}, 1, 2, 2},
      {"capacity 1 releases in arrival order", 1, {3, 1, 2}, {"3", "1", "2"}, 0, 3, 0},
      {"fewer frames than the capacity release nothing", 4, {1, 2, 3}, {}, 0, 0, 3},
      {"a stream not starting at 1 counts one out-of-order frame", 2, {10, 11, 12}, {"10", "11"}, 0, 1, 1},
      {"a repeat of the lowest held number is too late", 3, {1, 2, 1}, {}, 1, 0, 2},
      {"a repeat of a higher held number is accepted and released twice", 3, {1, 3, 3, 4, 5},
       {"1", "3", "3"}, 0, 2, 2},
      {"numbers do not wrap around", 2, {4294967295u, 0}, {}, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReorderCounters counters;
    JitterBuffer buffer(counters);
    auto result = offer_all(buffer, counters, c.arrivals, c.capacity);
    EXPECT_EQ(result.payloads, c.released);
    EXPECT_EQ(result.too_late, c.too_late);
    EXPECT_EQ(result.out_of_order, c.out_of_order);
    EXPECT_EQ(result.held, c.held);
  }
}

TEST(JitterBufferTest, HeldFramesComeOutBeforeNewerOnesAcrossACapacityChange) {
  ReorderCounters counters;
  JitterBuffer buffer(counters);
  auto first = offer_all(buffer, counters, {1, 2}, 3);
  EXPECT_TRUE(first.payloads.empty());
  auto later = offer_all(buffer, counters, {7}, 2);
  EXPECT_EQ(later.payloads, std::vector<std::string>{"1"});
  EXPECT_EQ(later.held, 2u);
}

TEST(JitterBufferTest, ReleasedPayloadSharesTheOfferedBlock) {
  ReorderCounters counters;
  JitterBuffer buffer(counters);
  rt::Bytes payload = payload_of(1);
  auto released = buffer.offer(1, payload, 1);
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(released->data(), payload.data());
}

}  // namespace
}  // namespace sorvane
