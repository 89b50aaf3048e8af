#include "p2p/src/data_link/frame.h"

#include <algorithm>
#include <cstring>

namespace p2p::data_link {
namespace {

constexpr size_t LENGTH_PREFIX = 4;
constexpr std::string_view FRAME_TOO_BIG = "frame size too big";
constexpr std::string_view ENDED_INSIDE_FRAME = "bytes remaining on stream";

// Each byte is widened to unsigned before the shift, so a top byte of 0x80 or more never reaches a
// sign bit. The bytes 00 80 00 00 give 8388608.
uint32_t read_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void write_be32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

}  // namespace

std::string_view describe(FrameKind kind) {
  switch (kind) {
    case FrameKind::DataFrame: return "DataFrame";
    case FrameKind::AuxDataFrame: return "AuxDataFrame";
    case FrameKind::VideoMetaFrame: return "VideoMetaFrame";
    case FrameKind::VideoFrame: return "VideoFrame";
  }
  return "unknown";
}

std::optional<FrameKind> frame_kind_from_header(uint8_t header) {
  switch (header) {
    case 1: return FrameKind::DataFrame;
    case 2: return FrameKind::AuxDataFrame;
    case 4: return FrameKind::VideoMetaFrame;
    case 5: return FrameKind::VideoFrame;
    default: return std::nullopt;
  }
}

std::string_view describe(const IoError& error) { return error.message; }

std::string describe(const FrameCodecError& error) {
  switch (error.kind()) {
    case FrameCodecError::Kind::EmptyData: return "received data is empty";
    case FrameCodecError::Kind::UnknownFrameHeader:
      return "unknown frame header: " + std::to_string(error.header());
    // source() is not null here, since io() is the only way to make an error of this kind.
    case FrameCodecError::Kind::Io: return error.source()->message;
  }
  return {};
}

rt::Expected<void, FrameCodecError> FrameCodec::encode(const LinkFrame& frame, rt::BytesMut& out) {
  auto header = encode_header(frame, out);
  if (header) out.append(frame.payload.span());
  return header;
}

rt::Expected<void, FrameCodecError> FrameCodec::encode_header(const LinkFrame& frame, rt::BytesMut& out) {
  const size_t body_length = FRAME_HEADER_LENGTH + frame.payload.size();
  if (body_length > MAX_FRAME_LENGTH) {
    return rt::unexpected(
        FrameCodecError::io(IoError{IoErrorKind::InvalidInput, std::string(FRAME_TOO_BIG)}));
  }
  uint8_t* p = out.spare(ENCODED_HEADER_LENGTH).data();
  write_be32(p, static_cast<uint32_t>(body_length));
  p[LENGTH_PREFIX] = static_cast<uint8_t>(frame.kind);
  write_be32(p + LENGTH_PREFIX + 1, frame.sequence);
  out.commit(ENCODED_HEADER_LENGTH);
  return {};
}

rt::Expected<std::optional<LinkFrame>, FrameCodecError> FrameCodec::decode(rt::BytesMut& in) {
  return take_frame(in, true);
}

rt::Expected<std::optional<LinkFrame>, FrameCodecError> FrameCodec::take_frame(rt::BytesMut& in,
                                                                               bool reserve_body) {
  if (!body_length_) {
    if (in.size() < LENGTH_PREFIX) return std::optional<LinkFrame>();
    const uint32_t length = read_be32(in.data());
    // Refused before any body byte arrives, so a bad prefix never makes us buffer 4 GiB.
    if (length > MAX_FRAME_LENGTH) {
      return rt::unexpected(
          FrameCodecError::io(IoError{IoErrorKind::InvalidData, std::string(FRAME_TOO_BIG)}));
    }
    in.advance(LENGTH_PREFIX);
    body_length_ = length;
  }

  const size_t length = *body_length_;
  if (in.size() < length) {
    // Grow geometrically towards the announced body, so a large frame arriving in small reads is
    // moved O(1) times per byte, while a prefix alone never makes us allocate the whole 8 MiB.
    if (reserve_body) {
      in.spare(std::min(length - in.size(), std::max((BODY_RESERVE_GROWTH - 1) * in.size(), MIN_BODY_RESERVE)));
    }
    return std::optional<LinkFrame>();
  }
  rt::Bytes body = in.split_to(length);
  body_length_.reset();

  if (length < FRAME_HEADER_LENGTH) return rt::unexpected(FrameCodecError::empty_data());
  const uint8_t header = body[0];
  const auto kind = frame_kind_from_header(header);
  if (!kind) return rt::unexpected(FrameCodecError::unknown_frame_header(header));
  return std::optional<LinkFrame>(LinkFrame{
      *kind, read_be32(body.data() + 1), body.slice(FRAME_HEADER_LENGTH, length - FRAME_HEADER_LENGTH)});
}

rt::Expected<std::optional<LinkFrame>, FrameCodecError> FrameCodec::decode_at_end(rt::BytesMut& in) {
  auto decoded = take_frame(in, false);
  if (!decoded || decoded->has_value()) return decoded;
  // A remembered length prefix is a frame whose body never came: a truncated stream, not a clean end.
  if (in.empty() && !body_length_) return std::optional<LinkFrame>();
  return rt::unexpected(
      FrameCodecError::io(IoError{IoErrorKind::UnexpectedEof, std::string(ENDED_INSIDE_FRAME)}));
}

}  // namespace p2p::data_link
