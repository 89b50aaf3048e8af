#pragma once
// The metadata message a video sender publishes ahead of its frames (protocol buffers, proto3):
// codec (1, varint), width (2, varint), height (3, varint), codec_data (4, bytes), sent_frames (5, varint).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/bytes.h"
#include "runtime/expected.h"

namespace p2p {

// The video coding of the stream. Numbers other than these two are carried as they are.
enum class VideoCodec : uint32_t { H264 = 0, H265 = 1 };

// One decoded or to-be-encoded message. A value: copies share codec_data's block, never its bytes.
// Any thread; immutable once built.
struct VideoMeta {
  VideoCodec codec = VideoCodec::H264;
  uint32_t width = 0;
  uint32_t height = 0;
  rt::Bytes codec_data;  // the codec configuration record the decoder needs
  uint32_t sent_frames = 0;

  friend bool operator==(const VideoMeta&, const VideoMeta&) = default;
};

// The protocol buffers wire types, by their number in a key.
enum class WireType : uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};
std::string_view describe(WireType type);

// The fields of VideoMeta; the values are their field numbers.
enum class VideoMetaField : uint8_t { Codec = 1, Width = 2, Height = 3, CodecData = 4, SentFrames = 5 };
// The field's name in the message: "codec", "width", "height", "codec_data", "sent_frames".
std::string_view describe(VideoMetaField field);

// Why a payload is not a VideoMeta, and in which field when the failure is inside a known one.
// A plain value; any thread.
struct VideoMetaDecodeError {
  enum class Reason : uint8_t {
    InvalidVarint,         // more than ten bytes, a value beyond 64 bits, or the bytes end inside it
    InvalidKey,            // a key beyond 32 bits or with field number 0; `value` is the key
    InvalidWireTypeValue,  // wire type 6 or 7; `value` is the wire type
    InvalidWireType,       // a known field with another wire type than its own: `found`, `expected`
    UnsupportedGroup,      // a group (wire type 3 or 4) in an unknown field: `found`
    BufferUnderflow,       // a length or a fixed-width value runs past the end
  };

  Reason reason = Reason::InvalidVarint;
  std::optional<VideoMetaField> field;
  uint64_t value = 0;
  WireType found = WireType::Varint;
  WireType expected = WireType::Varint;

  friend bool operator==(const VideoMetaDecodeError&, const VideoMetaDecodeError&) = default;
};
// "failed to decode Protobuf message: ", then "VideoMeta.<field>: " when the field is known, then the
// reason, e.g. "invalid wire type: LengthDelimited (expected Varint)" or "buffer underflow".
std::string describe(const VideoMetaDecodeError& error);

// Decodes one whole message. Fields may come in any order, a missing one keeps its default (an empty
// payload is a valid message), unknown fields are skipped, a repeated field keeps its last value and
// varint values are cut to their low 32 bits. codec_data shares `payload`'s block; no byte is copied.
rt::Expected<VideoMeta, VideoMetaDecodeError> decode_video_meta(const rt::Bytes& payload);

// Encodes the fields in number order, leaving out those at their default (0 or empty), so a default
// VideoMeta encodes to no bytes.
rt::Bytes encode_video_meta(const VideoMeta& meta);

}  // namespace p2p
