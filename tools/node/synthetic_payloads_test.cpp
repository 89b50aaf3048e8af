#include "tools/node/synthetic_payloads.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "runtime/steady_now.h"
#include "tools/node/latency_stamp.h"

namespace p2p_node {
namespace {

// Whether `payload` is `size` bytes of the pattern behind a stamp taken within [before, after].
void expect_payload(const rt::Bytes& payload, size_t size, int64_t before, int64_t after) {
  ASSERT_EQ(payload.size(), size);
  const auto stamp = read_latency_stamp(payload.span());
  ASSERT_TRUE(stamp.has_value());
  EXPECT_GE(*stamp, before);
  EXPECT_LE(*stamp, after);
  size_t wrong = 0;
  for (size_t i = LATENCY_STAMP_SIZE; i < size; ++i) wrong += payload[i] != SyntheticPayloads::pattern_at(i);
  EXPECT_EQ(wrong, 0u);
}

TEST(SyntheticPayloads, FreshAndReturnedBlocksCarryTheirOwnStampAndThePattern) {
  struct Case {
    const char* name;
    size_t asked;
    size_t made;
  };
  const Case cases[] = {
      {"1 MB", 1'000'000, 1'000'000},
      {"odd size", 5'003, 5'003},
      {"stamp only", LATENCY_STAMP_SIZE, LATENCY_STAMP_SIZE},
      {"smaller than the stamp", 3, LATENCY_STAMP_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticPayloads payloads(c.asked);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      const int64_t before = rt::steady_now_ns();
      const rt::Bytes payload = payloads.next();
      expect_payload(payload, c.made, before, rt::steady_now_ns());
    }
  }
}

TEST(SyntheticPayloads, ABlockIsWrittenAgainOnlyOnceNothingSharesIt) {
  SyntheticPayloads payloads(64 * 1024);
  std::optional<rt::Bytes> held = payloads.next();
  const std::vector<uint8_t> held_bytes(held->begin(), held->end());
  // A slice shares the block as a frame's payload does once the decoder or the writer cut it.
  rt::Bytes slice = held->slice(0, held->size());
  held.reset();
  for (size_t i = 0; i < 2 * MAX_SPARE_PAYLOADS; ++i) {
    const rt::Bytes later = payloads.next();
    ASSERT_NE(later.data(), slice.data()) << "payload " << i << " reuses a block a slice still holds";
  }
  EXPECT_TRUE(std::equal(slice.begin(), slice.end(), held_bytes.begin(), held_bytes.end()));

  // Let go on another thread, as the node's thread does: the block comes back, stamped anew.
  const uint8_t* block = slice.data();
  std::thread([released = std::move(slice)] {}).join();
  std::vector<rt::Bytes> sharing_other_blocks;
  bool returned = false;
  for (size_t i = 0; i <= MAX_SPARE_PAYLOADS && !returned; ++i) {
    const int64_t before = rt::steady_now_ns();
    rt::Bytes next = payloads.next();
    if (next.data() != block) {
      sharing_other_blocks.push_back(std::move(next));
      continue;
    }
    returned = true;
    expect_payload(next, held_bytes.size(), before, rt::steady_now_ns());
  }
  EXPECT_TRUE(returned) << "the released block never came back";
}

TEST(SyntheticPayloads, PayloadsOutliveTheirMaker) {
  std::vector<rt::Bytes> kept;
  const int64_t before = rt::steady_now_ns();
  {
    SyntheticPayloads payloads(4096);
    for (int i = 0; i < 4; ++i) kept.push_back(payloads.next());
  }
  const int64_t after = rt::steady_now_ns();
  for (const rt::Bytes& payload : kept) expect_payload(payload, 4096, before, after);
  kept.clear();
}

}  // namespace
}  // namespace p2p_node
