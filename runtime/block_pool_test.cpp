// A pooled block is handed out again only once nothing shares it, only for a size it fits closely, and
// the pool keeps no more than its bound.
#include "runtime/block_pool.h"

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/bytes.h"

namespace rt {
namespace {

constexpr size_t KIB = 1024;
constexpr size_t MIB = 1024 * KIB;

TEST(BlockPoolTest, AReturnedBlockServesASizeItFitsWithinAQuarter) {
  struct Case {
    const char* name;
    size_t returned;
    size_t asked;
    bool reused;
    size_t min_pooled = BlockPool::DEFAULT_MIN_POOLED_SIZE;
  };
  const Case cases[] = {
      {"the same size", MIB, MIB, true},
      {"a quarter smaller", MIB, MIB - MIB / 5, true},
      {"much smaller", MIB, 256 * KIB, false},
      {"larger", MIB, MIB + 1, false},
      {"below the pooled size", 32 * KIB, 32 * KIB, false},
      {"below the default pooled size, in a pool of smaller blocks", 32 * KIB, 32 * KIB, true, 4 * KIB},
      {"below a pool's own pooled size", 4 * KIB, 4 * KIB, false, 32 * KIB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = BlockPool::create(8 * MIB, c.min_pooled);
    const uint8_t* first = nullptr;
    {
      auto block = pool->take(c.returned);
      EXPECT_EQ(block.capacity, c.returned);
      EXPECT_TRUE(block.fresh);
      first = block.data.get();
    }
    const size_t kept = c.returned >= c.min_pooled ? 1 : 0;
    EXPECT_EQ(pool->spare_blocks(), kept);
    auto again = pool->take(c.asked);
    EXPECT_GE(again.capacity, c.asked);
    EXPECT_EQ(pool->spare_blocks(), c.reused ? 0 : kept);
    // A returned block keeps what its last user wrote, and says so.
    EXPECT_EQ(again.fresh, !c.reused);
    if (c.reused) EXPECT_EQ(again.data.get(), first);
  }
}

TEST(BlockPoolTest, ABlockComesBackOnlyWhenItsLastShareIsReleased) {
  auto pool = BlockPool::create(8 * MIB);
  BytesMut buffer(MIB, pool);
  std::memset(buffer.spare(MIB).data(), 7, MIB);
  buffer.commit(MIB);
  Bytes frame = buffer.split_to(MIB);
  // The buffer needs a new block while the frame still holds the old one.
  buffer.spare(MIB);
  EXPECT_EQ(pool->spare_blocks(), 0U);
  auto other = pool->take(MIB);
  EXPECT_NE(other.data.get(), frame.data());
  other = {};
  EXPECT_EQ(pool->spare_blocks(), 1U);
  EXPECT_EQ(frame[MIB - 1], 7) << "the frame's bytes are untouched";
  const uint8_t* held = frame.data();
  // Released on another thread, as an application's buffer is.
  std::thread([frame = std::move(frame)]() mutable { frame = Bytes(); }).join();
  EXPECT_EQ(pool->spare_blocks(), 2U);
  bool found = false;
  std::vector<BlockPool::Block> taken;
  for (int i = 0; i < 2; ++i) {
    taken.push_back(pool->take(MIB));
    found = found || taken.back().data.get() == held;
  }
  EXPECT_TRUE(found);
}

TEST(BlockPoolTest, TheSpareBytesStayWithinTheBoundOldestFreedFirst) {
  auto pool = BlockPool::create(2 * MIB + MIB / 2);
  std::vector<BlockPool::Block> blocks;
  for (int i = 0; i < 3; ++i) blocks.push_back(pool->take(MIB));
  const uint8_t* oldest = blocks[0].data.get();
  blocks.clear();  // returned in order: the first is the oldest spare
  EXPECT_EQ(pool->spare_blocks(), 2U);
  EXPECT_EQ(pool->spare_bytes(), 2 * MIB);
  auto a = pool->take(MIB);
  auto b = pool->take(MIB);
  EXPECT_NE(a.data.get(), oldest);
  EXPECT_NE(b.data.get(), oldest);
  // A block larger than the whole bound is never kept.
  { auto huge = pool->take(4 * MIB); }
  EXPECT_EQ(pool->spare_bytes(), 0U);
}

TEST(BlockPoolTest, OfEqualFitsTheBlockReturnedLastServesFirst) {
  auto pool = BlockPool::create(8 * MIB);
  auto first = pool->take(MIB);
  auto second = pool->take(MIB);
  const uint8_t* returned_last = second.data.get();
  first = {};
  second = {};
  EXPECT_EQ(pool->take(MIB).data.get(), returned_last);
}

TEST(BlockPoolTest, AReturnedBlockEvictsAsManyOldSparesAsItNeedsRoomFor) {
  auto pool = BlockPool::create(2 * MIB + MIB / 2);
  {
    std::vector<BlockPool::Block> blocks;
    for (int i = 0; i < 2; ++i) blocks.push_back(pool->take(MIB));
  }
  ASSERT_EQ(pool->spare_bytes(), 2 * MIB);
  { auto larger = pool->take(2 * MIB); }
  EXPECT_EQ(pool->spare_blocks(), 1U);
  EXPECT_EQ(pool->spare_bytes(), 2 * MIB);
}

TEST(BlockPoolTest, BlocksOutliveTheirPool) {
  auto pool = BlockPool::create(8 * MIB);
  auto block = pool->take(MIB);
  block.data[0] = 1;
  pool.reset();
  EXPECT_EQ(block.data[0], 1);
  block = {};  // freed, with no pool to return to (the sanitizer builds check it)
}

}  // namespace
}  // namespace rt
