#pragma once
// The unit a node's data link carries between the programs on two nodes: a kind, a sequence number
// chosen by the sender and a payload, with the limits of the frame envelope.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "runtime/bytes.h"

namespace p2p::data_link {

// What a frame's payload is; the value is the kind's byte on the wire (3 and 0 are not kinds).
enum class FrameKind : uint8_t {
  DataFrame = 1,
  AuxDataFrame = 2,
  VideoMetaFrame = 4,
  VideoFrame = 5,
};
std::string_view describe(FrameKind kind);
// The kind that `header` stands for, if any.
std::optional<FrameKind> frame_kind_from_header(uint8_t header);

// Defined in p2p/frame_origin.h, which only a reader of the origin needs.
struct FrameOrigin;

// The unit the data link carries. A value: copies share the payload block and the origin, never
// their bytes. Any thread; immutable once built.
struct LinkFrame {
  FrameKind kind = FrameKind::DataFrame;
  uint32_t sequence = 0;   // chosen by the sender; never interpreted by the data link
  rt::Bytes payload;       // 0 to MAX_FRAME_LENGTH - 5 bytes
  // Set on incoming frames by the connection that read them (one object per connection); empty on
  // outgoing frames. Not on the wire.
  std::shared_ptr<const FrameOrigin> origin;
  // When the sender published an outgoing frame, so that a connection behind can tell how old it is;
  // the epoch (the default) when unknown, which never counts as old. Not on the wire.
  std::chrono::steady_clock::time_point published{};

  // The frame's content: kind, sequence and payload. Where a frame came from and when it was published
  // are not part of it.
  friend bool operator==(const LinkFrame& a, const LinkFrame& b) {
    return a.kind == b.kind && a.sequence == b.sequence && a.payload == b.payload;
  }
};

// Largest frame body (kind, sequence and payload, without the length prefix) read or written.
inline constexpr size_t MAX_FRAME_LENGTH = 8 * 1024 * 1024;
// Bytes of a frame body in front of the payload: kind and sequence.
inline constexpr size_t FRAME_HEADER_LENGTH = 5;

}  // namespace p2p::data_link
