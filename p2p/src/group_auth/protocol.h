#pragma once
// The wire format of the group authentication stream: one frame made of a 4-byte big-endian payload
// length and the payload, the sender's signed token as JSON text. A reader for it that is fed the
// stream's bytes as they arrive, and the writer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/bytes.h"
#include "runtime/expected.h"

namespace p2p::group_auth {

inline constexpr std::string_view PROTOCOL_ID = "/velmora/group-auth/1.0";
// Largest payload length a frame may announce; longer frames are neither read nor written. A token is
// about 400 bytes of JSON; 16 KiB leaves room for longer ids and keys while an unadmitted peer can make
// us buffer no more than this per connection.
inline constexpr uint32_t MAX_FRAME_LENGTH = 16 * 1024;
inline constexpr size_t FRAME_PREFIX_LENGTH = 4;

// Why no frame payload came out of a stream. A plain value; any thread.
struct FrameError {
  enum class Kind {
    Empty,      // the stream ended before any byte of the frame, or the frame's length is 0
    TooLong,    // the length exceeds MAX_FRAME_LENGTH
    Truncated,  // the stream ended inside the frame
  } kind;
  uint32_t length = 0;  // the announced payload length (TooLong and Truncated)

  // "empty frame", "frame length <n> exceeds the maximum of 16384", "bytes remaining on stream".
  std::string to_string() const;
  friend bool operator==(const FrameError&, const FrameError&) = default;
};

// Reads the one frame at the start of a stream, from pieces of any size. It takes only the frame's own
// bytes: once the frame is whole or refused it takes nothing more. One thread at a time.
class FrameReader {
 public:
  // Takes bytes of the frame from the front of `input`; returns how many it took.
  size_t feed(std::span<const uint8_t> input);
  // The stream ended: a frame that is not whole yet fails (Empty before its first byte, else Truncated).
  void finish();
  // True once the frame is whole or refused; result() is then final.
  bool done() const { return result_.has_value(); }
  // The payload, or why there is none. Only when done().
  const rt::Expected<std::vector<uint8_t>, FrameError>& result() const { return *result_; }

 private:
  void fail(FrameError error) { result_.emplace(rt::unexpected(error)); }

  uint8_t prefix_[FRAME_PREFIX_LENGTH] = {};
  size_t prefix_filled_ = 0;
  uint32_t length_ = 0;
  std::vector<uint8_t> payload_;
  std::optional<rt::Expected<std::vector<uint8_t>, FrameError>> result_;
};

// The whole frame (prefix and payload) for `payload`; TooLong above MAX_FRAME_LENGTH.
rt::Expected<rt::Bytes, FrameError> encode_frame(std::span<const uint8_t> payload);

}  // namespace p2p::group_auth
