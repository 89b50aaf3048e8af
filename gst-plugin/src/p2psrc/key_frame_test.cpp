/*
 * Checks key-frame detection and the choice of framing with tables of named cases. annex_b and
 * length_prefixed build small access units from NAL header bytes, cut shortens one, and the first
 * test passes each unit to is_key_frame. The second test gives hand-written configuration records
 * to nal_framing_of and compares the whole framing. SCOPED_TRACE puts the case name or key into a
 * failure message.
 */
#include "gst-plugin/src/p2psrc/key_frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace sorvane {
namespace {

using p2p::VideoCodec;
using Bytes = std::vector<uint8_t>;

// The defaulted comparison covers length_size too, so this equals a framing from nal_framing_of
// because both leave the size at its default of 4.
constexpr NalFraming ANNEX_B{NalFraming::Kind::AnnexB};
constexpr NalFraming AVC4{NalFraming::Kind::LengthPrefixed, 4};
constexpr NalFraming AVC2{NalFraming::Kind::LengthPrefixed, 2};
constexpr NalFraming AVC1{NalFraming::Kind::LengthPrefixed, 1};

// NAL unit headers: H.264 keeps the type in the low five bits, H.265 in bits 1 to 6 of a two-byte header.
constexpr uint8_t H264_SPS = 0x67, H264_PPS = 0x68, H264_IDR = 0x65, H264_SLICE = 0x41, H264_SEI = 0x06;
// CRA (0x2a, type 21) and BLA_W_LP (0x20, type 16) are the two ends of the accepted range; 0x2e is
// type 23, just outside it.
constexpr uint8_t H265_VPS = 0x40, H265_SPS = 0x42, H265_TRAIL = 0x02, H265_IDR_W_RADL = 0x26, H265_CRA = 0x2a,
                  H265_RESERVED_23 = 0x2e, H265_BLA_W_LP = 0x20;

// The two bytes after each header hold no zero, so the only start codes in the result are those
// written here. The long form puts one more zero in front of each 00 00 01.
Bytes annex_b(std::initializer_list<uint8_t> headers, bool long_start_code = false) {
  Bytes out;
  for (uint8_t header : headers) {
    if (long_start_code) out.push_back(0);
    out.insert(out.end(), {0, 0, 1, header, 0x01, 0xaa});
  }
  return out;
}

// Writes each length with its highest byte first. Every unit is 4 bytes long, so a length size of
// 2 gives 00 04 and then the unit; the length does not count its own bytes.
Bytes length_prefixed(std::initializer_list<uint8_t> headers, size_t length_size) {
  Bytes out;
  for (uint8_t header : headers) {
    const Bytes unit = {header, 0x01, 0xaa, 0xbb};
    for (size_t i = length_size; i-- > 0;) out.push_back(static_cast<uint8_t>(unit.size() >> (8 * i)));
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

// Takes its argument by value, so the caller's bytes stay whole. A keep larger than the size would
// pad with zeros instead of cutting.
Bytes cut(Bytes bytes, size_t keep) {
  bytes.resize(keep);
  return bytes;
}

TEST(KeyFrameTest, ReadsTheUnitTypesOfEachFraming) {
  struct Case {
    const char* name;
    VideoCodec codec;
    NalFraming framing;
    Bytes access_unit;
    bool key;
  };
  // Some cases rest on exact byte counts. Two units with 4-byte lengths take 16 bytes, the second
  // length at offset 8 and its header at 12: keeping 14 leaves the IDR header in place but only 2
  // of the 4 promised bytes, and keeping 11 leaves 3 bytes of the length. A 2-byte length read as
  // 4 bytes gives 0x00046501, far beyond the end. An H.264 IDR header of 0x65 read as H.265 is
  // type 50.
  const Case cases[] = {
      {"H.264 Annex-B IDR after SPS and PPS", VideoCodec::H264, ANNEX_B, annex_b({H264_SPS, H264_PPS, H264_IDR}), true},
      {"H.264 Annex-B IDR with 4-byte start codes", VideoCodec::H264, ANNEX_B, annex_b({H264_SEI, H264_IDR}, true),
       true},
      {"H.264 Annex-B non-IDR slice", VideoCodec::H264, ANNEX_B, annex_b({H264_SLICE}), false},
      {"H.264 Annex-B parameter sets alone", VideoCodec::H264, ANNEX_B, annex_b({H264_SPS, H264_PPS}), false},
      {"H.264 AVC IDR, 4-byte lengths", VideoCodec::H264, AVC4, length_prefixed({H264_SPS, H264_IDR}, 4), true},
      {"H.264 AVC IDR, 2-byte lengths", VideoCodec::H264, AVC2, length_prefixed({H264_IDR}, 2), true},
      {"H.264 AVC IDR, 1-byte lengths", VideoCodec::H264, AVC1, length_prefixed({H264_SEI, H264_IDR}, 1), true},
      {"H.264 AVC non-IDR slice", VideoCodec::H264, AVC4, length_prefixed({H264_SEI, H264_SLICE}, 4), false},
      {"H.264 AVC read with the wrong length size", VideoCodec::H264, AVC4, length_prefixed({H264_IDR}, 2), false},
      {"H.265 Annex-B IDR after VPS and SPS", VideoCodec::H265, ANNEX_B, annex_b({H265_VPS, H265_SPS, H265_IDR_W_RADL}),
       true},
      {"H.265 Annex-B CRA", VideoCodec::H265, ANNEX_B, annex_b({H265_CRA}), true},
      {"H.265 Annex-B BLA", VideoCodec::H265, ANNEX_B, annex_b({H265_BLA_W_LP}), true},
      {"H.265 Annex-B trailing picture", VideoCodec::H265, ANNEX_B, annex_b({H265_VPS, H265_TRAIL}), false},
      {"H.265 Annex-B reserved type 23 is not IRAP", VideoCodec::H265, ANNEX_B, annex_b({H265_RESERVED_23}), false},
      {"H.265 HVC IDR", VideoCodec::H265, AVC4, length_prefixed({H265_VPS, H265_IDR_W_RADL}, 4), true},
      {"H.265 HVC trailing picture", VideoCodec::H265, AVC4, length_prefixed({H265_TRAIL}, 4), false},
      {"an H.264 IDR header read as H.265", VideoCodec::H265, ANNEX_B, annex_b({H264_IDR}), false},
      {"an unknown codec is never key", static_cast<VideoCodec>(7), ANNEX_B, annex_b({H264_IDR}), false},
      {"empty", VideoCodec::H264, AVC4, {}, false},
      {"empty Annex-B", VideoCodec::H264, ANNEX_B, {}, false},
      {"a start code at the very end", VideoCodec::H264, ANNEX_B, {0x41, 0, 0, 1}, false},
      {"Annex-B without start code", VideoCodec::H264, ANNEX_B, {H264_IDR, 1, 2, 3}, false},
      {"length prefix alone", VideoCodec::H264, AVC4, {0, 0, 0}, false},
      {"a length beyond the end before the IDR", VideoCodec::H264, AVC4, {0, 0, 0, 9, H264_IDR, 1}, false},
      {"an IDR unit cut short", VideoCodec::H264, AVC4, cut(length_prefixed({H264_SLICE, H264_IDR}, 4), 14), false},
      {"a length prefix cut short", VideoCodec::H264, AVC4, cut(length_prefixed({H264_SLICE, H264_IDR}, 4), 11),
       false},
      {"zero-length units are skipped", VideoCodec::H264, AVC4, {0, 0, 0, 0, 0, 0, 0, 1, H264_IDR}, true},
      {"a huge length", VideoCodec::H264, AVC4, {0xff, 0xff, 0xff, 0xff, H264_IDR}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of exactly its size on the heap, so that a read past the end shows under the sanitizers.
    auto exact = std::make_unique<uint8_t[]>(c.access_unit.size());
    std::copy(c.access_unit.begin(), c.access_unit.end(), exact.get());
    // The span takes its size from the case, since the heap array does not carry one.
    EXPECT_EQ(is_key_frame(c.codec, c.framing, {exact.get(), c.access_unit.size()}), c.key);
  }
}

TEST(KeyFrameTest, TheFramingComesFromTheCodecData) {
  // avcC: version 1, profile, compatibility, level, then six reserved bits and lengthSizeMinusOne.
  const Bytes avcc_2 = {1, 0x64, 0, 0x1f, 0xfd, 0xe1};
  // Only the low two bits of the fifth byte differ among the three records: 0xfd gives 2, 0xff
  // gives 4, and 0xfe gives 3, which is refused in favour of 4.
  const Bytes avcc_4 = {1, 0x64, 0, 0x1f, 0xff, 0xe1};
  const Bytes avcc_3 = {1, 0x64, 0, 0x1f, 0xfe, 0xe1};
  // 23 bytes reach past offset 21, where the hvcC length size lies; with 21 bytes or fewer the
  // reader would fall back to 4.
  Bytes hvcc_1(23, 0);
  hvcc_1[0] = 1;
  hvcc_1[21] = 0x0c;  // temporal id nested, one temporal layer, lengthSizeMinusOne 0
  struct Case {
    const char* name;
    VideoCodec codec;
    Bytes codec_data;
    NalFraming framing;
  };
  const Case cases[] = {
      {"no codec data is a byte stream", VideoCodec::H264, {}, ANNEX_B},
      {"avcC with 2-byte lengths", VideoCodec::H264, avcc_2, AVC2},
      {"avcC with 4-byte lengths", VideoCodec::H264, avcc_4, AVC4},
      {"avcC with the invalid size 3 assumes 4", VideoCodec::H264, avcc_3, AVC4},
      {"hvcC with 1-byte lengths", VideoCodec::H265, hvcc_1, AVC1},
      {"an avcC read as hvcC is too short: 4", VideoCodec::H265, avcc_2, AVC4},
      {"a short record assumes 4", VideoCodec::H264, {1, 0x64}, AVC4},
      {"a record of another version assumes 4", VideoCodec::H264, {0, 0, 0, 1, 0x67}, AVC4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p2p::VideoMeta meta{.codec = c.codec, .codec_data = rt::Bytes::copy_from(c.codec_data)};
    EXPECT_EQ(nal_framing_of(meta), c.framing);
  }
}

}  // namespace
}  // namespace sorvane
