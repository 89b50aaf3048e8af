#pragma once
// The frame envelope of the data link streams: a 4-byte big-endian body length, then the body made of
// a kind byte, a 4-byte big-endian sequence number and the payload. One stream carries frames back to
// back and nothing else.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/link_frame.h"
#include "runtime/bytes.h"
#include "runtime/expected.h"

namespace p2p::data_link {

// What kind of input/output failure an IoError is.
enum class IoErrorKind {
  InvalidInput,   // a value handed to the codec cannot be written
  InvalidData,    // received bytes break the format
  UnexpectedEof,  // the stream ended inside a frame
  Stream,         // the stream itself failed (read or write error)
};

// An input/output failure: its kind and its own text.
struct IoError {
  IoErrorKind kind;
  std::string message;

  friend bool operator==(const IoError&, const IoError&) = default;
};
std::string_view describe(const IoError& error);

// The errors of the frame codec. Every one ends the use of the stream it came from. A plain value;
// any thread.
class FrameCodecError {
 public:
  enum class Kind { EmptyData, UnknownFrameHeader, Io };

  // A frame body shorter than kind and sequence.
  static FrameCodecError empty_data() { return FrameCodecError(Kind::EmptyData, 0, std::nullopt); }
  // A kind byte that is not 1, 2, 4 or 5.
  static FrameCodecError unknown_frame_header(uint8_t header) {
    return FrameCodecError(Kind::UnknownFrameHeader, header, std::nullopt);
  }
  // A stream failure, a too-long frame, or a stream that ended inside a frame.
  static FrameCodecError io(IoError error) { return FrameCodecError(Kind::Io, 0, std::move(error)); }

  Kind kind() const { return kind_; }
  // The refused kind byte (UnknownFrameHeader only).
  uint8_t header() const { return header_; }
  // The underlying cause: the input/output error of Io, none for the other kinds.
  const IoError* source() const { return io_ ? &*io_ : nullptr; }

  friend bool operator==(const FrameCodecError&, const FrameCodecError&) = default;

 private:
  FrameCodecError(Kind kind, uint8_t header, std::optional<IoError> io)
      : kind_(kind), header_(header), io_(std::move(io)) {}

  Kind kind_;
  uint8_t header_;
  std::optional<IoError> io_;
};
// The display text: "received data is empty", "unknown frame header: <byte>", or the Io error's text.
std::string describe(const FrameCodecError& error);

// The room a partly received frame body may reserve in the reader's buffer: BODY_RESERVE_GROWTH times
// the body bytes already there, or MIN_BODY_RESERVE beyond them, whichever is more, and never more than
// the announced body; a length prefix alone reserves MIN_BODY_RESERVE, whatever it announces. Growing
// four-fold rather than two-fold moves a third of a 1 MB body on its way in instead of all of it, and
// takes 1.3 MB of fresh memory for it instead of 1.9 MB; the assembly budgets count what is reserved.
inline constexpr size_t MIN_BODY_RESERVE = 64 * 1024;
inline constexpr size_t BODY_RESERVE_GROWTH = 4;
// The bytes in front of each payload on the wire: the 4-byte length prefix, the kind and the sequence.
inline constexpr size_t ENCODED_HEADER_LENGTH = 4 + FRAME_HEADER_LENGTH;

// Turns a byte stream into frames and frames into bytes. Apart from the decoder's position inside a
// partly received frame it holds no state; one instance serves one stream direction.
// One thread at a time.
class FrameCodec {
 public:
  // Appends the whole frame (length prefix and body) to `out`. A body longer than MAX_FRAME_LENGTH is
  // an Io error (InvalidInput, "frame size too big") and appends nothing.
  static rt::Expected<void, FrameCodecError> encode(const LinkFrame& frame, rt::BytesMut& out);
  // Appends what precedes the payload (length prefix, kind and sequence: ENCODED_HEADER_LENGTH bytes)
  // to `out`, for a writer that sends the payload's own bytes behind it. Fails as encode does.
  static rt::Expected<void, FrameCodecError> encode_header(const LinkFrame& frame, rt::BytesMut& out);

  // Takes one frame off the front of `in` when a whole one is buffered; the payload shares `in`'s
  // block, no byte is copied. An empty optional asks for more bytes: the length prefix may already be
  // taken off and remembered, the body is untouched (room for more of it is reserved in `in`).
  rt::Expected<std::optional<LinkFrame>, FrameCodecError> decode(rt::BytesMut& in);

  // For a stream that has ended: a frame while whole ones are still buffered (call again until it
  // returns something else), an empty optional at the clean end of the frames, and an Io error
  // (UnexpectedEof) when the stream ended inside a frame, including right after a length prefix.
  rt::Expected<std::optional<LinkFrame>, FrameCodecError> decode_at_end(rt::BytesMut& in);

  // True between taking a length prefix off and taking its body.
  bool inside_frame() const { return body_length_.has_value(); }

 private:
  rt::Expected<std::optional<LinkFrame>, FrameCodecError> take_frame(rt::BytesMut& in, bool reserve_body);

  std::optional<uint32_t> body_length_;
};

}  // namespace p2p::data_link
