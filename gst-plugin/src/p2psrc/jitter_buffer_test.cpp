/*
 * Feeds lists of sequence numbers to a JitterBuffer and compares what comes out, what stays held
 * and how the counters moved. offer_all does the feeding and gathers everything into a Released,
 * which the table test checks field by field. The remaining tests cover what one list cannot show:
 * a clear between two runs, a change of capacity and the sharing of payload bytes.
 */
#include "gst-plugin/src/p2psrc/jitter_buffer.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace sorvane {
namespace {

// The payload of a frame names its sequence number, so released payloads show which frame came out.
rt::Bytes payload_of(uint32_t sequence) { return rt::Bytes::copy_from(std::to_string(sequence)); }

// The numbers first..last, in order.
std::vector<uint32_t> run(uint32_t first, uint32_t last) {
  std::vector<uint32_t> numbers;
  // Stops on equality and not on "less than", so a run that ends at 4294967295 still terminates:
  // last + 1 and n both wrap to 0.
  for (uint32_t n = first; n != last + 1; ++n) numbers.push_back(n);
  return numbers;
}

std::vector<uint32_t> joined(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Everything observable after a list of offers. The counters are totals since the ReorderCounters
// were made, not just those of the latest list.
struct Released {
  std::vector<uint32_t> sequences;
  uint64_t too_late = 0;
  uint64_t out_of_order = 0;
  uint64_t duplicates = 0;
  std::vector<size_t> restarts;  // per restart, the held frames it forgot
  size_t held = 0;
};

// Offers the arrivals one by one and reads the sequence number back from each released payload,
// which proves that the bytes stayed with their number. The counters are read but not reset, so a
// second call on the same ones adds to the first.
Released offer_all(JitterBuffer& buffer, ReorderCounters& counters, const std::vector<uint32_t>& arrivals,
                   uint32_t capacity) {
  Released result;
  for (uint32_t sequence : arrivals) {
    auto offered = buffer.offer(sequence, payload_of(sequence), capacity);
    if (offered.released) {
      std::string text(offered.released->begin(), offered.released->end());
      result.sequences.push_back(static_cast<uint32_t>(std::stoul(text)));
    }
    if (offered.restarted) result.restarts.push_back(*offered.restarted);
  }
  result.too_late = counters.too_late_drops.load();
  result.out_of_order = counters.out_of_order.load();
  result.duplicates = counters.duplicates.load();
  result.held = buffer.held();
  return result;
}

constexpr uint32_t LAST = 4294967295u;

TEST(JitterBufferTest, ReleasesInSequenceOrderAndCountsDroppedAndOutOfOrderFrames) {
  struct Case {
    const char* name;
    uint32_t capacity;
    std::vector<uint32_t> arrivals;
    std::vector<uint32_t> released;
    uint64_t too_late;
    uint64_t out_of_order;
    uint64_t duplicates;
    std::vector<size_t> restarts;
    size_t held;
  };
  // A first run long enough that numbering again from 1 lies just beyond the reach of a buffer of 5.
  const uint32_t long_run = 5 + RESTART_MARGIN + 2;
  // With long_run at 307 and a capacity of 5, the restart limit is 307 - 305 = 2. Frame 1 lies
  // below it and restarts the numbering, forgetting 304 to 307; frame 2 lies exactly on it and is
  // only too late. In the case near the wrap, the two out-of-order frames are the first one, which
  // is not 1, and the 1 that follows 4294967295, because 0 is missing.
  const Case cases[] = {
      {"worked example", 3, {1, 2, 3, 5, 4, 6, 2}, {1, 2, 3, 4}, 1, 2, 0, {}, 2},
      {"capacity 1 releases in arrival order", 1, {3, 1, 2}, {3, 1, 2}, 0, 3, 0, {}, 0},
      {"fewer frames than the capacity release nothing", 4, {1, 2, 3}, {}, 0, 0, 0, {}, 3},
      {"a stream not starting at 1 counts one out-of-order frame", 2, {10, 11, 12}, {10, 11}, 0, 1, 0, {}, 1},
      {"a repeat of the lowest held number is a duplicate", 3, {1, 2, 1}, {}, 0, 0, 1, {}, 2},
      {"a repeat of a higher held number is a duplicate, released once", 3, {1, 3, 3, 4, 5}, {1, 3}, 0, 1, 1, {},
       2},
      {"numbers go on across the wrap", 2, {LAST, 0}, {LAST}, 0, 1, 0, {}, 1},
      {"frames near the wrap do not block the ones after it", 3, {LAST - 2, LAST - 1, LAST, 1, 2, 3, 4},
       {LAST - 2, LAST - 1, LAST, 1, 2}, 0, 2, 0, {}, 2},
      {"a frame from before the wrap is too late after it", 2, {LAST - 1, LAST, 0, 1, LAST - 1}, {LAST - 1, LAST, 0},
       1, 1, 0, {}, 1},
      {"a sender that numbers from 1 again is followed, its old held frames forgotten", 5,
       joined({run(1, long_run), run(1, 6)}), joined({run(1, long_run - 4), {1, 2}}), 0, 0, 0, {4}, 4},
      {"a frame as far back as the capacity plus the margin is only late", 5,
       joined({run(1, long_run), {long_run - 5 - RESTART_MARGIN}}), run(1, long_run - 4), 1, 0, 0, {}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReorderCounters counters;
    // A fresh buffer and fresh counters for each case, so that no numbering or count carries over.
    JitterBuffer buffer(counters);
    auto result = offer_all(buffer, counters, c.arrivals, c.capacity);
    EXPECT_EQ(result.sequences, c.released);
    EXPECT_EQ(result.too_late, c.too_late);
    EXPECT_EQ(result.out_of_order, c.out_of_order);
    EXPECT_EQ(result.duplicates, c.duplicates);
    EXPECT_EQ(result.restarts, c.restarts);
    EXPECT_EQ(result.held, c.held);
  }
}

TEST(JitterBufferTest, ClearForgetsHeldFramesAndTheNumbering) {
  ReorderCounters counters;
  JitterBuffer buffer(counters);
  offer_all(buffer, counters, {20, 21, 22}, 4);
  buffer.clear();
  EXPECT_EQ(buffer.held(), 0u);
  // Frame 1 is in order only if the numbering was forgotten too. Had 22 remained the highest, 1
  // would have counted as a second out-of-order frame; had 20 to 22 stayed held, it would have
  // been too late.
  auto after = offer_all(buffer, counters, {1, 2, 3, 4}, 4);
  EXPECT_EQ(after.sequences, std::vector<uint32_t>{1}) << "nothing held before the clear comes out after it";
  EXPECT_EQ(after.too_late, 0u);
  EXPECT_EQ(after.out_of_order, 1u) << "only 20, the first of the cleared numbering, was out of order";
  EXPECT_TRUE(after.restarts.empty());
}

// Lowering the capacity does not flush the buffer. Frame 7 makes three held frames against a
// capacity of 2, and the one release allowed per offer takes 1, leaving 2 and 7.
TEST(JitterBufferTest, HeldFramesComeOutBeforeNewerOnesAcrossACapacityChange) {
  ReorderCounters counters;
  JitterBuffer buffer(counters);
  auto first = offer_all(buffer, counters, {1, 2}, 3);
  EXPECT_TRUE(first.sequences.empty());
  auto later = offer_all(buffer, counters, {7}, 2);
  EXPECT_EQ(later.sequences, std::vector<uint32_t>{1});
  EXPECT_EQ(later.held, 2u);
}

// At capacity 1 the frame goes in and comes out in the same offer. The equal data pointers show
// that the payload was moved through and its bytes were not copied.
TEST(JitterBufferTest, ReleasedPayloadSharesTheOfferedBlock) {
  ReorderCounters counters;
  JitterBuffer buffer(counters);
  rt::Bytes payload = payload_of(1);
  auto offered = buffer.offer(1, payload, 1);
  ASSERT_TRUE(offered.released.has_value());
  EXPECT_EQ(offered.released->data(), payload.data());
}

}  // namespace
}  // namespace sorvane
