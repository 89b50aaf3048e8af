/*
 * Checks the varint functions against fixed byte sequences, in both directions, then checks where
 * a read stops and which status a refused input gets.
 */
#include "netstack/encoding/varint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace netstack {
namespace {

TEST(Varint, AppendThenReadGivesTheValueBack) {
  struct Case {
    uint64_t value;
    std::vector<uint8_t> bytes;
  };
  // 300 shows the layout: its low seven bits are 0x2c, written as 0xac with the continuation bit,
  // and 300 >> 7 leaves 0x02. The last case is the largest value that fits in nine bytes, seven
  // bits each.
  const Case cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {16384, {0x80, 0x80, 0x01}},
      {(uint64_t{1} << 63) - 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<uint8_t> out;
    append_varint(out, c.value);
    EXPECT_EQ(out, c.bytes);
    auto read = read_varint(c.bytes);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->value, c.value);
    EXPECT_EQ(read->length, c.bytes.size());
  }
}

TEST(Varint, ReadStopsAfterTheFirstVarint) {
  // The 0x05 belongs to whatever follows; `length` tells a caller where that starts.
  const std::vector<uint8_t> bytes = {0xac, 0x02, 0x05};
  auto read = read_varint(bytes);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->value, 300u);
  EXPECT_EQ(read->length, 2u);
}

TEST(Varint, ReadRejectsIncompleteAndOverlongInput) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    VarintStatus status;
  };
  // Eight continuation bytes are still Incomplete because a ninth could end the number. With ten
  // bytes the reader gives up after the ninth, so the final 0x01 is not looked at.
  const Case cases[] = {
      {"empty", {}, VarintStatus::Incomplete},
      {"continuation without end", {0x80}, VarintStatus::Incomplete},
      {"eight continuation bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, VarintStatus::Incomplete},
      {"non-minimal zero", {0x80, 0x00}, VarintStatus::Overlong},
      {"non-minimal one", {0x81, 0x00}, VarintStatus::Overlong},
      {"ten bytes", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, VarintStatus::Overlong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VarintStatus status{};
    EXPECT_FALSE(read_varint(c.bytes, &status).has_value());
    EXPECT_EQ(status, c.status);
  }
}

}  // namespace
}  // namespace netstack
