/*
 * Pins down how VideoMeta is written to and read from Protobuf wire bytes, by running tables of
 * named cases through encode_video_meta and decode_video_meta. Decoding is checked on well-formed
 * payloads, on the memory that codec_data refers to, and on malformed payloads with their exact
 * error text. Encoding is compared byte for byte, and a last test sends values through both
 * directions. The small helpers at the top turn byte lists into rt::Bytes and back, and print a
 * VideoMeta when a comparison fails.
 */
#include "p2p/video_meta.h"

#include <gtest/gtest.h>

#include <vector>

namespace p2p {
namespace {

// Takes the vector by value so that brace lists and the const case tables both work: a table's
// payload is copied and stays intact, and the copy is moved on.
rt::Bytes bytes(std::vector<uint8_t> content) { return rt::Bytes::adopt(std::move(content)); }

// Copies the bytes out into a vector, which gtest can compare with the expected bytes and print on
// a mismatch.
std::vector<uint8_t> as_vector(const rt::Bytes& b) { return {b.begin(), b.end()}; }

// Readable failure output for VideoMeta values.
std::string show(const VideoMeta& meta) {
  // The codec is printed as a number because it may hold values without an enumerator, such as the
  // 7 used below.
  std::string text = "codec " + std::to_string(static_cast<uint32_t>(meta.codec)) + ", " +
                     std::to_string(meta.width) + "x" + std::to_string(meta.height) + ", sent_frames " +
                     std::to_string(meta.sent_frames) + ", codec_data [";
  for (uint8_t b : meta.codec_data) text += " " + std::to_string(b);
  return text + " ]";
}

// Fields missing from a payload keep their defaults: numbers are 0, the codec is H264 and
// codec_data is empty. The last two members of each case are the input and the value it must
// decode to.
TEST(VideoMetaDecode, ReadsFieldsAsProto3Does) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    VideoMeta expected;
  };
  // A key byte is field number * 8 + wire type, so 0x10 is field 2 (width) as a varint and 0x22 is
  // field 4 (codec_data) as length-delimited bytes. Varints carry seven bits per byte, lowest
  // first: 0x80 0x0f is 0 + 15 * 128 = 1920.
  const Case cases[] = {
      {"empty payload", {}, {}},
      {"all fields",
       {0x08, 0x01, 0x10, 0x80, 0x0f, 0x18, 0xb8, 0x08, 0x22, 0x03, 0xaa, 0xbb, 0xcc, 0x28, 0x2a},
       {VideoCodec::H265, 1920, 1080, bytes({0xaa, 0xbb, 0xcc}), 42}},
      {"fields out of order",
       {0x28, 0x2a, 0x22, 0x02, 0x01, 0x02, 0x18, 0x05, 0x10, 0x04, 0x08, 0x01},
       {VideoCodec::H265, 4, 5, bytes({0x01, 0x02}), 42}},
      {"repeated fields keep the last value",
       {0x08, 0x01, 0x08, 0x00, 0x10, 0x05, 0x10, 0x06, 0x22, 0x01, 0xaa, 0x22, 0x01, 0xbb},
       {VideoCodec::H264, 6, 0, bytes({0xbb}), 0}},
      {"unknown fields of every skippable wire type",
       {0x30, 0x96, 0x01,                                            // 6, varint
        0x39, 1, 2, 3, 4, 5, 6, 7, 8,                                // 7, fixed64
        0x42, 0x02, 0x08, 0x07,                                      // 8, bytes (looking like a codec field)
        0x4d, 1, 2, 3, 4,                                            // 9, fixed32
        0xc0, 0x3e, 0x00,                                            // 1000, varint
        0x42, 0x00,                                                  // 8, empty bytes
        0x08, 0x01},
       {VideoCodec::H265, 0, 0, {}, 0}},
      {"codec 7 is carried as its number", {0x08, 0x07}, {static_cast<VideoCodec>(7), 0, 0, {}, 0}},
      {"varint beyond 32 bits keeps its low 32 bits",
       {0x10, 0x85, 0x80, 0x80, 0x80, 0x10},  // 2^32 + 5
       {VideoCodec::H264, 5, 0, {}, 0}},
      {"ten-byte negative codec keeps its low 32 bits",
       {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       {static_cast<VideoCodec>(0xffff'ffff), 0, 0, {}, 0}},
      {"non-minimal varint", {0x18, 0x85, 0x80, 0x80, 0x00}, {VideoCodec::H264, 0, 5, {}, 0}},
      {"empty codec_data", {0x22, 0x00, 0x28, 0x01}, {VideoCodec::H264, 0, 0, {}, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The payload is a temporary that is gone after this statement, so the comparison below also
    // relies on the decoded value keeping its codec_data bytes alive.
    const auto decoded = decode_video_meta(bytes(c.payload));
    // Must be an ASSERT, since the next line dereferences the result. The streamed message is
    // evaluated only on failure, so error() is read only when there is no value.
    ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
    // The expected codec_data lives in a block of its own, so equality here has to mean equal
    // contents, not equal addresses.
    EXPECT_EQ(*decoded, c.expected) << show(*decoded) << " instead of " << show(c.expected);
  }
}

// Decoding must not copy codec_data: the result has to be a view into the payload's own block,
// with shared ownership of it.
TEST(VideoMetaDecode, CodecDataSharesThePayloadBlock) {
  const auto payload = bytes({0x08, 0x01, 0x22, 0x04, 0x01, 0x02, 0x03, 0x04, 0x28, 0x09});
  const auto decoded = decode_video_meta(payload);
  ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
  EXPECT_EQ(decoded->codec_data.owner(), payload.owner());
  // The data starts at offset 4, after the codec key and value (0x08 0x01) and the codec_data key
  // and length (0x22 0x04).
  EXPECT_EQ(decoded->codec_data.data(), payload.data() + 4);
  EXPECT_EQ(decoded->codec_data.size(), 4u);
}

// Errors inside a known field name it as VideoMeta.<field>; errors in a key or in an unknown field
// carry no field name.
TEST(VideoMetaDecode, RefusesMalformedPayloadsWithTheFieldAndReason) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    const char* text;
  };
  // Wire types come from the low three bits of the key: 0x0a is 1 * 8 + 2, codec sent as
  // LengthDelimited. For the varint limit, the tenth byte holds bit 63 and up, so a final 0x01
  // still fits in 64 bits while 0x02 would set bit 64 and is refused.
  const Case cases[] = {
      {"codec as bytes", {0x0a, 0x01, 0x00},
       "failed to decode Protobuf message: VideoMeta.codec: invalid wire type: LengthDelimited (expected Varint)"},
      {"codec_data as varint", {0x20, 0x01},
       "failed to decode Protobuf message: VideoMeta.codec_data: invalid wire type: Varint (expected LengthDelimited)"},
      {"width as fixed32", {0x15, 0x01, 0x00, 0x00, 0x00},
       "failed to decode Protobuf message: VideoMeta.width: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"height as fixed64", {0x19, 1, 2, 3, 4, 5, 6, 7, 8},
       "failed to decode Protobuf message: VideoMeta.height: invalid wire type: SixtyFourBit (expected Varint)"},
      {"sent_frames as group", {0x2b},
       "failed to decode Protobuf message: VideoMeta.sent_frames: invalid wire type: StartGroup (expected Varint)"},
      {"codec_data longer than the rest", {0x22, 0x05, 0x01, 0x02},
       "failed to decode Protobuf message: VideoMeta.codec_data: buffer underflow"},
      {"codec_data length near 2^64", {0x22, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       "failed to decode Protobuf message: VideoMeta.codec_data: buffer underflow"},
      {"codec_data length cut off", {0x22, 0x80},
       "failed to decode Protobuf message: VideoMeta.codec_data: invalid varint"},
      {"codec value cut off", {0x08, 0x80}, "failed to decode Protobuf message: VideoMeta.codec: invalid varint"},
      {"sent_frames of eleven bytes", {0x28, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       "failed to decode Protobuf message: VideoMeta.sent_frames: invalid varint"},
      {"width beyond 64 bits", {0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},
       "failed to decode Protobuf message: VideoMeta.width: invalid varint"},
      {"key cut off", {0x08, 0x01, 0x80}, "failed to decode Protobuf message: invalid varint"},
      {"key 0", {0x00}, "failed to decode Protobuf message: invalid key value: 0"},
      {"field number 0 as bytes", {0x02, 0x00}, "failed to decode Protobuf message: invalid key value: 2"},
      {"key beyond 32 bits", {0x80, 0x80, 0x80, 0x80, 0x10, 0x00},
       "failed to decode Protobuf message: invalid key value: 4294967296"},
      {"wire type 6", {0x0e}, "failed to decode Protobuf message: invalid wire type value: 6"},
      {"wire type 7 after a valid field", {0x08, 0x01, 0x0f}, "failed to decode Protobuf message: invalid wire type value: 7"},
      {"unknown field starting a group", {0x33}, "failed to decode Protobuf message: unsupported wire type: StartGroup"},
      {"unknown field ending a group", {0x34}, "failed to decode Protobuf message: unsupported wire type: EndGroup"},
      {"unknown varint cut off", {0x30, 0x80}, "failed to decode Protobuf message: invalid varint"},
      {"unknown fixed64 cut off", {0x39, 1, 2, 3, 4, 5, 6, 7}, "failed to decode Protobuf message: buffer underflow"},
      {"unknown fixed32 cut off", {0x4d, 1, 2, 3}, "failed to decode Protobuf message: buffer underflow"},
      {"unknown bytes longer than the rest", {0x42, 0x03, 0x01, 0x02}, "failed to decode Protobuf message: buffer underflow"},
      {"unknown bytes length cut off", {0x42, 0xff}, "failed to decode Protobuf message: invalid varint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_video_meta(bytes(c.payload));
    // Here the message dereferences the result, which is valid because it is evaluated only when
    // decoding unexpectedly succeeded.
    ASSERT_FALSE(decoded.has_value()) << show(*decoded);
    EXPECT_EQ(describe(decoded.error()), c.text);
  }
}

TEST(VideoMetaEncode, WritesFieldsInNumberOrderAndLeavesDefaultsOut) {
  struct Case {
    const char* name;
    std::vector<uint8_t> encoded;
    VideoMeta meta;
  };
  // H264 is the codec's zero value, so it is left out just like a zero size. The largest 32-bit
  // number takes five bytes: four 0xff give 28 bits and 0x0f the remaining four.
  const Case cases[] = {
      {"default message", {}, {}},
      {"all fields",
       {0x08, 0x01, 0x10, 0x80, 0x0f, 0x18, 0xb8, 0x08, 0x22, 0x03, 0xaa, 0xbb, 0xcc, 0x28, 0x2a},
       {VideoCodec::H265, 1920, 1080, bytes({0xaa, 0xbb, 0xcc}), 42}},
      {"H264 codec and zero sizes left out", {0x18, 0x07}, {VideoCodec::H264, 0, 7, {}, 0}},
      {"largest values",
       {0x08, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x10, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x28, 0xff, 0xff, 0xff, 0xff, 0x0f},
       {static_cast<VideoCodec>(0xffff'ffff), 0xffff'ffff, 0, {}, 0xffff'ffff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as_vector(encode_video_meta(c.meta)), c.encoded);
  }
}

// A mistake made alike in both directions would cancel out here; the byte tables above are what
// fix the format itself.
TEST(VideoMetaEncode, RoundTripsThroughTheDecoder) {
  // At 300 bytes the length needs two varint bytes, 0xac 0x02 (44 + 2 * 128), as one byte reaches
  // only 127. The fill pattern repeats only after 256 bytes, so shifted or truncated data shows
  // up.
  std::vector<uint8_t> long_record(300);
  for (size_t i = 0; i < long_record.size(); ++i) long_record[i] = static_cast<uint8_t>(i * 13 + 1);
  struct Case {
    const char* name;
    VideoMeta meta;
  };
  const Case cases[] = {
      {"default", {}},
      {"all fields", {VideoCodec::H265, 3840, 2160, bytes({0x01, 0x64, 0x00, 0x1f}), 1'000'000}},
      {"unknown codec only", {static_cast<VideoCodec>(7), 0, 0, {}, 0}},
      {"codec_data with a two-byte length", {VideoCodec::H264, 640, 480, bytes(long_record), 3}},
      {"largest numbers", {static_cast<VideoCodec>(0xffff'ffff), 0xffff'ffff, 0xffff'ffff, {}, 0xffff'ffff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_video_meta(encode_video_meta(c.meta));
    ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
    EXPECT_EQ(*decoded, c.meta) << show(*decoded) << " instead of " << show(c.meta);
  }
}

}  // namespace
}  // namespace p2p
