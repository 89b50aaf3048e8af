/*
 * Checks that byte views share blocks instead of copying, and that the growable buffer never
 * disturbs bytes it has handed out. Sharing is observed through data pointers and share counts,
 * content through string comparison. The buffer tests pick tiny capacities so that a single append
 * or spare call forces the choice between reusing the block and allocating another.
 */
#include "runtime/bytes.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rt {
namespace {

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(BytesTest, CopiesAndSlicesShareOneBlock) {
  Bytes whole = Bytes::copy_from(std::string_view("hello world"));
  ASSERT_EQ(whole.share_count(), 1);
  Bytes copy = whole;
  Bytes tail = whole.slice(6, 5);
  // The three holders are whole, copy and tail; a slice counts just like a copy.
  EXPECT_EQ(whole.share_count(), 3);
  EXPECT_EQ(copy.data(), whole.data());
  EXPECT_EQ(tail.data(), whole.data() + 6);
  EXPECT_EQ(text(tail), "world");
  // The block outlives the value it was made from.
  whole = Bytes();
  EXPECT_EQ(text(tail), "world");
  EXPECT_EQ(tail.share_count(), 2);
}

TEST(BytesTest, SliceClampsToTheRangeThatExists) {
  struct Case {
    const char* name;
    size_t offset, length;
    std::string expected;
  };
  // For "length past end", offset 7 leaves 3 of the 10 bytes, so a length of 100 is cut to 3. Both
  // cases at or past the end leave 0 bytes.
  const Case cases[] = {
      {"inside", 2, 3, "234"},
      {"whole", 0, 10, "0123456789"},
      {"length past end", 7, 100, "789"},
      {"offset at end", 10, 1, ""},
      {"offset past end", 50, 5, ""},
      {"zero length", 3, 0, ""},
  };
  Bytes digits = Bytes::copy_from(std::string_view("0123456789"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes slice = digits.slice(c.offset, c.length);
    EXPECT_EQ(text(slice), c.expected);
    EXPECT_EQ(slice.empty(), c.expected.empty());
    // An empty slice holds no reference to the block.
    EXPECT_EQ(slice.share_count() == 0, c.expected.empty());
  }
}

TEST(BytesTest, AdoptTakesTheVectorStorageWithoutCopying) {
  std::vector<uint8_t> storage = {1, 2, 3, 4};
  // The address is noted before the move, since the vector no longer owns that storage afterwards.
  const uint8_t* original = storage.data();
  Bytes bytes = Bytes::adopt(std::move(storage));
  EXPECT_EQ(bytes.data(), original);
  EXPECT_EQ(bytes.size(), 4u);
  EXPECT_TRUE(Bytes::adopt({}).empty());
}

TEST(BytesTest, EqualityComparesContentNotIdentity) {
  EXPECT_EQ(Bytes::copy_from(std::string_view("abc")), Bytes::copy_from(std::string_view("abc")));
  // Equal lengths make the byte comparison decide here; the next check already differs in size.
  EXPECT_FALSE(Bytes::copy_from(std::string_view("abc")) == Bytes::copy_from(std::string_view("abd")));
  EXPECT_FALSE(Bytes::copy_from(std::string_view("abc")) == Bytes::copy_from(std::string_view("ab")));
  // Both sides have size 0, so they compare equal without their data pointers being read.
  EXPECT_EQ(Bytes(), Bytes::copy_from(std::string_view("")));
}

TEST(BytesMutTest, SplitToHandsOutSharedImmutableFrontBytes) {
  BytesMut buffer(16);
  buffer.append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abcdefgh"), 8));
  const uint8_t* front = buffer.data();
  Bytes first = buffer.split_to(3);
  EXPECT_EQ(first.data(), front);  // no copy
  EXPECT_EQ(text(first), "abc");
  EXPECT_EQ(buffer.size(), 5u);
  EXPECT_EQ(std::string(buffer.filled().begin(), buffer.filled().end()), "defgh");
  Bytes rest = buffer.split_to(100);  // clamped to what is filled
  EXPECT_EQ(text(rest), "defgh");
  EXPECT_TRUE(buffer.empty());
}

TEST(BytesMutTest, RegrowingNeverOverwritesBytesHandedOut) {
  // Capacity 8: "abcdef" is split off while still shared, then more data needs room.
  BytesMut buffer(8);
  // The block is now full. After the split 2 bytes remain, and the next append needs 8 more while
  // handed_out still shares the block, so a block of 10 is allocated.
  buffer.append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abcdefgh"), 8));
  Bytes handed_out = buffer.split_to(6);
  buffer.append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ijklmnop"), 8));
  EXPECT_EQ(text(handed_out), "abcdef");
  EXPECT_EQ(std::string(buffer.filled().begin(), buffer.filled().end()), "ghijklmnop");
  // handed_out keeps the old block alive, so the new one cannot land on the same address and the
  // check is reliable.
  EXPECT_NE(buffer.data(), handed_out.data() + 6);  // the remainder moved to a new block
}

TEST(BytesMutTest, SoleOwnerReusesItsBlock) {
  BytesMut buffer(8);
  buffer.append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abcdefgh"), 8));
  const uint8_t* block = buffer.data();
  buffer.advance(6);  // dropped, not shared: the block can be reused
  // No room is left after the filled bytes, but 2 kept plus 6 requested fit the capacity of 8
  // exactly. One byte more would have forced a new block.
  auto room = buffer.spare(6);
  EXPECT_EQ(buffer.data(), block);  // "gh" slid to the front
  ASSERT_GE(room.size(), 6u);
  std::memcpy(room.data(), "ijklmn", 6);
  buffer.commit(6);
  EXPECT_EQ(std::string(buffer.filled().begin(), buffer.filled().end()), "ghijklmn");
}

TEST(BytesMutTest, CommitIsClampedToTheBlock) {
  BytesMut buffer(4);
  auto room = buffer.spare(4);
  ASSERT_EQ(room.size(), 4u);
  // The end is limited to the capacity: min(0 + 100, 4) is 4.
  buffer.commit(100);
  EXPECT_EQ(buffer.size(), 4u);
}

TEST(BytesMutTest, ReservedCountsTheRoomHeldButNotTheBytesHandedOut) {
  BytesMut buffer(8);
  EXPECT_EQ(buffer.reserved(), 8u);
  buffer.append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abcdef"), 6));
  // The start moves to 4, so the buffer still holds 8 - 4 = 4 bytes for itself.
  Bytes handed_out = buffer.split_to(4);
  EXPECT_EQ(buffer.reserved(), 4u) << "the two filled bytes and the two free ones";
  buffer.spare(100);  // shared block: the remainder moves to a block of its own
  // The new block is sized for the 2 filled bytes plus the 100 requested, and the start is back at
  // 0.
  EXPECT_EQ(buffer.reserved(), 102u);
  buffer.advance(2);
  EXPECT_EQ(buffer.reserved(), 100u);
  EXPECT_EQ(text(handed_out), "abcd");
}

TEST(BytesMutTest, GrowsBeyondItsInitialCapacity) {
  BytesMut buffer(4);
  std::string expected;
  // The first two pieces, "0," and "1,", fill the 4 bytes. Each later append finds the block
  // exactly full and moves everything to one that fits just the new total, so content must survive
  // 98 moves.
  for (int i = 0; i < 100; ++i) {
    std::string piece = std::to_string(i) + ",";
    buffer.append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
    expected += piece;
  }
  EXPECT_EQ(std::string(buffer.filled().begin(), buffer.filled().end()), expected);
}

}  // namespace
}  // namespace rt
