/*
 * Feeds small hand-built H.264 and H.265 streams to split_access_units and compares every returned
 * range byte for byte with the expected unit. Input and expected units are joined from the same
 * NAL constants, so a start code that is lost, shortened or given to the wrong unit shows up as a
 * difference.
 */
#include "tools/node/annexb.h"

#include <gtest/gtest.h>

namespace p2p_node {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// NAL units with 4-byte start codes (3-byte where noted). Slice headers begin with the bit that says
// whether the slice starts a picture (0x80 set: it does).
const Bytes H264_AUD = {0, 0, 0, 1, 0x09, 0xf0};
const Bytes H264_SPS = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f};
// The three-byte start code follows the SPS's last byte, 0x1f, so no extra zero is counted into
// it.
const Bytes H264_PPS = {0, 0, 1, 0x68, 0xce, 0x3c};
const Bytes H264_IDR_FIRST = {0, 0, 0, 1, 0x65, 0x88, 0x84};
// 0x40 lacks the 0x80 bit, so this slice continues the picture before it.
const Bytes H264_IDR_NEXT = {0, 0, 1, 0x65, 0x40, 0x11};
const Bytes H264_P_FIRST = {0, 0, 0, 1, 0x41, 0x9a, 0x02};
// An H.265 type is the first byte shifted right once: 0x40 gives 32, 0x42 33, 0x44 34, 0x26 19 and
// 0x02 1. Three bytes after the start code are the fewest that are inspected.
const Bytes H265_VPS = {0, 0, 0, 1, 0x40, 0x01, 0x0c};
const Bytes H265_SPS = {0, 0, 0, 1, 0x42, 0x01, 0x01};
const Bytes H265_PPS = {0, 0, 0, 1, 0x44, 0x01, 0xc1};
const Bytes H265_IDR_FIRST = {0, 0, 0, 1, 0x26, 0x01, 0xaf};
const Bytes H265_IDR_NEXT = {0, 0, 1, 0x26, 0x01, 0x20};
const Bytes H265_TRAIL_FIRST = {0, 0, 0, 1, 0x02, 0x01, 0xd0};

TEST(AnnexBTest, SplitsAccessUnitsAtPictureBoundaries) {
  struct Case {
    const char* name;
    Codec codec;
    Bytes stream;
    std::vector<Bytes> units;
  };
  // In the first case the parts are 8 + 6 + 7 + 6 = 27 bytes long, so the second unit begins at
  // offset 27 with the P picture's leading zero.
  const std::vector<Case> cases = {
      {"h264 parameter sets, two-slice IDR, P picture", Codec::H264,
       join({H264_SPS, H264_PPS, H264_IDR_FIRST, H264_IDR_NEXT, H264_P_FIRST}),
       {join({H264_SPS, H264_PPS, H264_IDR_FIRST, H264_IDR_NEXT}), H264_P_FIRST}},
      {"h264 delimiters start units", Codec::H264, join({H264_AUD, H264_P_FIRST, H264_AUD, H264_P_FIRST}),
       {join({H264_AUD, H264_P_FIRST}), join({H264_AUD, H264_P_FIRST})}},
      {"h264 bytes before the first start code are skipped", Codec::H264, join({{0x17, 0x42}, H264_P_FIRST}),
       {H264_P_FIRST}},
      {"h265 parameter sets, two-segment IDR, trailing picture", Codec::H265,
       join({H265_VPS, H265_SPS, H265_PPS, H265_IDR_FIRST, H265_IDR_NEXT, H265_TRAIL_FIRST}),
       {join({H265_VPS, H265_SPS, H265_PPS, H265_IDR_FIRST, H265_IDR_NEXT}), H265_TRAIL_FIRST}},
      {"parameter sets after a picture begin the next unit", Codec::H265,
       join({H265_TRAIL_FIRST, H265_SPS, H265_IDR_FIRST}), {H265_TRAIL_FIRST, join({H265_SPS, H265_IDR_FIRST})}},
      {"no start code", Codec::H264, {0x65, 0x88}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The units are ranges of c.stream, not copies, so the stream has to outlive them.
    auto units = split_access_units(c.stream, c.codec);
    ASSERT_EQ(units.size(), c.units.size());
    for (size_t i = 0; i < units.size(); ++i)
      EXPECT_EQ(Bytes(units[i].begin(), units[i].end()), c.units[i]) << "unit " << i;
  }
}

}  // namespace
}  // namespace p2p_node
