/*
 * Reads and writes VideoMeta in the Protocol Buffers wire format and puts decoding errors into
 * words. The decoder walks the payload key by key, skips the fields it does not know and stops at
 * the first error; when a field is repeated, the last value wins. The encoder leaves out zero
 * numbers and empty codec_data, so a round trip relies on those being the defaults of a fresh
 * VideoMeta. Both sides take a field's wire type from wire_type_of, which keeps them in agreement.
 */
#include "p2p/video_meta.h"

#include <vector>

#include "netstack/encoding/varint.h"

namespace p2p {
namespace {

using Reason = VideoMetaDecodeError::Reason;

// A key is a field number shifted left by three bits plus a wire type, and has to fit in 32 bits,
// so the largest field number is 536870911.
constexpr uint64_t MAX_KEY = 0xffff'ffff;
constexpr size_t MAX_VARINT_LENGTH = 10;

VideoMetaDecodeError error_at(std::optional<VideoMetaField> field, Reason reason) {
  VideoMetaDecodeError error;
  error.reason = reason;
  error.field = field;
  return error;
}

// Protocol buffers varints: up to ten bytes, non-minimal forms allowed; the tenth byte may only hold
// the 64th bit. Moves `at` past the varint; nothing when it is malformed or the bytes end inside it.
std::optional<uint64_t> read_varint(const uint8_t*& at, const uint8_t* end) {
  // On failure `at` has already moved past the bytes read, so callers have to give up instead of
  // trying again from there.
  uint64_t value = 0;
  for (size_t i = 0; i < MAX_VARINT_LENGTH && at != end; ++i) {
    const uint8_t byte = *at++;
    // The lowest seven bits come first: 0x96 0x01 gives 0x16 + (1 << 7) = 22 + 128 = 150.
    value |= uint64_t{byte & 0x7fu} << (7 * i);
    if (byte < 0x80) {
      // The tenth byte is shifted by 63 bits, so anything above 1 would lose bits.
      if (i == MAX_VARINT_LENGTH - 1 && byte > 1) return std::nullopt;
      return value;
    }
  }
  // Reached when the input ends, or is empty, before a final byte, and when the tenth byte still
  // announces another.
  return std::nullopt;
}

// Compares the number at full width before the cast, so a large one cannot be narrowed into a
// known field. The range check needs the enumerators from Codec to SentFrames to have no gaps.
std::optional<VideoMetaField> known_field(uint64_t number) {
  if (number < static_cast<uint8_t>(VideoMetaField::Codec) || number > static_cast<uint8_t>(VideoMetaField::SentFrames))
    return std::nullopt;
  return static_cast<VideoMetaField>(number);
}

WireType wire_type_of(VideoMetaField field) {
  return field == VideoMetaField::CodecData ? WireType::LengthDelimited : WireType::Varint;
}

// Moves `at` past the value of an unknown field.
std::optional<VideoMetaDecodeError> skip_value(WireType wire, const uint8_t*& at, const uint8_t* end) {
  auto skip_fixed = [&](size_t width) -> std::optional<VideoMetaDecodeError> {
    // Compares with the bytes left instead of computing at + width, which a huge length could push
    // far beyond the buffer. With 3 bytes left, a width of 8 is an underflow.
    if (static_cast<size_t>(end - at) < width) return error_at(std::nullopt, Reason::BufferUnderflow);
    at += width;
    return std::nullopt;
  };
  switch (wire) {
    case WireType::Varint:
      if (!read_varint(at, end)) return error_at(std::nullopt, Reason::InvalidVarint);
      return std::nullopt;
    case WireType::SixtyFourBit: return skip_fixed(8);
    case WireType::ThirtyTwoBit: return skip_fixed(4);
    case WireType::LengthDelimited: {
      auto length = read_varint(at, end);
      if (!length) return error_at(std::nullopt, Reason::InvalidVarint);
      return skip_fixed(*length);
    }
    // A group carries no length, so it cannot be stepped over like the other types and fails the
    // whole message, even in an unknown field.
    case WireType::StartGroup:
    case WireType::EndGroup: {
      auto error = error_at(std::nullopt, Reason::UnsupportedGroup);
      error.found = wire;
      return error;
    }
  }
  return std::nullopt;
}

// A codec number is stored as received, without a check against the known codecs. CodecData has no
// number to store; decode_video_meta handles it itself.
void store_number(VideoMeta& meta, VideoMetaField field, uint32_t value) {
  switch (field) {
    case VideoMetaField::Codec: meta.codec = static_cast<VideoCodec>(value); break;
    case VideoMetaField::Width: meta.width = value; break;
    case VideoMetaField::Height: meta.height = value; break;
    case VideoMetaField::SentFrames: meta.sent_frames = value; break;
    case VideoMetaField::CodecData: break;
  }
}

// Field number 2 with wire type 0, for example, gives the key (2 << 3) | 0 = 0x10.
void put_key(std::vector<uint8_t>& out, VideoMetaField field) {
  netstack::append_varint(out, (uint64_t{static_cast<uint8_t>(field)} << 3) | static_cast<uint8_t>(wire_type_of(field)));
}

// A zero is left out, because the decoder leaves a missing field at its default. A width of 1920
// is written as its key followed by 0x80 0x0f.
void put_number(std::vector<uint8_t>& out, VideoMetaField field, uint32_t value) {
  if (value == 0) return;
  put_key(out, field);
  netstack::append_varint(out, value);
}

}  // namespace

std::string_view describe(WireType type) {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "unknown";
}

std::string_view describe(VideoMetaField field) {
  switch (field) {
    case VideoMetaField::Codec: return "codec";
    case VideoMetaField::Width: return "width";
    case VideoMetaField::Height: return "height";
    case VideoMetaField::CodecData: return "codec_data";
    case VideoMetaField::SentFrames: return "sent_frames";
  }
  return "unknown";
}

// The field is named only for errors inside a known field, as in "failed to decode Protobuf
// message: VideoMeta.width: invalid wire type: LengthDelimited (expected Varint)". The value,
// found and expected members are read only for the reasons that set them.
std::string describe(const VideoMetaDecodeError& error) {
  std::string text = "failed to decode Protobuf message: ";
  if (error.field) {
    text += "VideoMeta.";
    text += describe(*error.field);
    text += ": ";
  }
  switch (error.reason) {
    case Reason::InvalidVarint: text += "invalid varint"; break;
    case Reason::InvalidKey: text += "invalid key value: " + std::to_string(error.value); break;
    case Reason::InvalidWireTypeValue: text += "invalid wire type value: " + std::to_string(error.value); break;
    case Reason::InvalidWireType:
      text += "invalid wire type: ";
      text += describe(error.found);
      text += " (expected ";
      text += describe(error.expected);
      text += ")";
      break;
    case Reason::UnsupportedGroup:
      text += "unsupported wire type: ";
      text += describe(error.found);
      break;
    case Reason::BufferUnderflow: text += "buffer underflow"; break;
  }
  return text;
}

// An empty payload is valid and gives a default VideoMeta. Each pass consumes at least the key's
// first byte and never moves `at` beyond `end`, so the loop terminates.
rt::Expected<VideoMeta, VideoMetaDecodeError> decode_video_meta(const rt::Bytes& payload) {
  VideoMeta meta;
  const uint8_t* const begin = payload.data();
  const uint8_t* const end = begin + payload.size();
  const uint8_t* at = begin;
  while (at != end) {
    const auto key = read_varint(at, end);
    if (!key) return rt::unexpected(error_at(std::nullopt, Reason::InvalidVarint));
    if (*key > MAX_KEY || (*key >> 3) == 0) {
      auto error = error_at(std::nullopt, Reason::InvalidKey);
      error.value = *key;
      return rt::unexpected(error);
    }
    // Wire types 6 and 7 do not exist and must be refused before the cast to WireType. The key
    // 0x0e, for example, is field 1 with wire type 6. Like the key check above, this applies to
    // unknown fields too.
    if ((*key & 7) > static_cast<uint8_t>(WireType::ThirtyTwoBit)) {
      auto error = error_at(std::nullopt, Reason::InvalidWireTypeValue);
      error.value = *key & 7;
      return rt::unexpected(error);
    }
    const auto wire = static_cast<WireType>(*key & 7);
    const auto field = known_field(*key >> 3);
    if (!field) {
      // Skipping unknown fields lets a sender add new ones without breaking this reader.
      if (auto error = skip_value(wire, at, end)) return rt::unexpected(*error);
      continue;
    }
    if (wire != wire_type_of(*field)) {
      auto error = error_at(field, Reason::InvalidWireType);
      error.found = wire;
      error.expected = wire_type_of(*field);
      return rt::unexpected(error);
    }
    const auto value = read_varint(at, end);
    if (!value) return rt::unexpected(error_at(field, Reason::InvalidVarint));
    if (*field != VideoMetaField::CodecData) {
      // Keeps the low 32 bits, as Protocol Buffers does for a uint32 field: 4294967301 is stored
      // as 5.
      store_number(meta, *field, static_cast<uint32_t>(*value));
      continue;
    }
    // The length comes from the sender, so it is checked before the slice and the advance: a
    // length of 6 with 5 bytes left is an underflow, while exactly 5 ends the message.
    if (*value > static_cast<uint64_t>(end - at)) return rt::unexpected(error_at(field, Reason::BufferUnderflow));
    // The slice refers to the payload's own bytes instead of copying them.
    meta.codec_data = payload.slice(static_cast<size_t>(at - begin), static_cast<size_t>(*value));
    at += *value;
  }
  return meta;
}

// The fixed order of the fields makes equal values encode to equal bytes, which the fuzz target
// checks.
rt::Bytes encode_video_meta(const VideoMeta& meta) {
  // Five one-byte keys, four 32-bit varints of at most five bytes and one length of at most ten.
  constexpr size_t MAX_OVERHEAD = 5 + 4 * 5 + 10;
  std::vector<uint8_t> out;
  // The bound is 35 bytes plus codec_data, so the vector allocates once. It counts on one-byte
  // keys, which means field numbers up to 15.
  out.reserve(MAX_OVERHEAD + meta.codec_data.size());
  put_number(out, VideoMetaField::Codec, static_cast<uint32_t>(meta.codec));
  put_number(out, VideoMetaField::Width, meta.width);
  put_number(out, VideoMetaField::Height, meta.height);
  if (!meta.codec_data.empty()) {
    put_key(out, VideoMetaField::CodecData);
    netstack::append_varint(out, meta.codec_data.size());
    out.insert(out.end(), meta.codec_data.begin(), meta.codec_data.end());
  }
  put_number(out, VideoMetaField::SentFrames, meta.sent_frames);
  return rt::Bytes::adopt(std::move(out));
}

}  // namespace p2p
