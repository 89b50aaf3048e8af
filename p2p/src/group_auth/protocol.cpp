/*
 * Reads and writes the length-prefixed frame that carries a token. feed() gathers the prefix,
 * checks the length and only then collects payload, while finish() turns an early end of the
 * stream into a failure. Whichever decides first fills result_, and later calls change nothing.
 * encode_frame() applies the same upper limit when writing.
 */
#include "p2p/src/group_auth/protocol.h"

#include <algorithm>
#include <limits>

namespace p2p::group_auth {

std::string FrameError::to_string() const {
  switch (kind) {
    case Kind::Empty: return "empty frame";
    case Kind::TooLong:
      return "frame length " + std::to_string(length) + " exceeds the maximum of " + std::to_string(MAX_FRAME_LENGTH);
    case Kind::Truncated: return "bytes remaining on stream";
  }
  return "frame error";
}

size_t FrameReader::feed(std::span<const uint8_t> input) {
  size_t taken = 0;
  if (done()) return taken;
  if (prefix_filled_ < FRAME_PREFIX_LENGTH) {
    // The prefix may arrive split: after 3 bytes, the next call takes just 1 before it looks at
    // the length.
    const size_t n = std::min(FRAME_PREFIX_LENGTH - prefix_filled_, input.size());
    std::copy_n(input.begin(), n, prefix_ + prefix_filled_);
    prefix_filled_ += n;
    taken += n;
    if (prefix_filled_ < FRAME_PREFIX_LENGTH) return taken;
    length_ = uint32_t(prefix_[0]) << 24 | uint32_t(prefix_[1]) << 16 | uint32_t(prefix_[2]) << 8 | prefix_[3];
    if (length_ == 0) {
      fail({FrameError::Kind::Empty, 0});
      return taken;
    }
    if (length_ > MAX_FRAME_LENGTH) {
      fail({FrameError::Kind::TooLong, length_});
      return taken;
    }
  }
  // The length is at most MAX_FRAME_LENGTH here, which bounds the buffer. Bytes beyond the frame
  // stay with the caller.
  const size_t n = std::min(size_t(length_) - payload_.size(), input.size() - taken);
  payload_.insert(payload_.end(), input.begin() + taken, input.begin() + taken + n);
  taken += n;
  if (payload_.size() == length_) result_.emplace(std::move(payload_));
  return taken;
}

void FrameReader::finish() {
  if (done()) return;
  if (prefix_filled_ == 0) {
    fail({FrameError::Kind::Empty, 0});
  } else {
    // If the stream ended inside the prefix, length_ is still 0.
    fail({FrameError::Kind::Truncated, length_});
  }
}

rt::Expected<rt::Bytes, FrameError> encode_frame(std::span<const uint8_t> payload) {
  if (payload.size() > MAX_FRAME_LENGTH) {
    // Clamped before the narrowing cast; otherwise a size of 2^32 + 1 would be reported as 1.
    const size_t shown = std::min<size_t>(payload.size(), std::numeric_limits<uint32_t>::max());
    return rt::unexpected(FrameError{FrameError::Kind::TooLong, static_cast<uint32_t>(shown)});
  }
  const auto length = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> frame;
  frame.reserve(FRAME_PREFIX_LENGTH + payload.size());
  frame.push_back(uint8_t(length >> 24));
  frame.push_back(uint8_t(length >> 16));
  frame.push_back(uint8_t(length >> 8));
  frame.push_back(uint8_t(length));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return rt::Bytes::adopt(std::move(frame));
}

}  // namespace p2p::group_auth
