#pragma once
// The send time that a sender on the same machine carries in each H.264 access unit, as a
// user-data-unregistered SEI message: a 16-byte UUID, the CLOCK_MONOTONIC send time in nanoseconds
// (8 bytes) and a sequence number (4 bytes), both big-endian. bench/e2e/stamp.py writes and reads the
// same message. Access units are in the length-prefixed form (stream-format=avc).
#include <gst/gst.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tamsel_host {

inline constexpr std::array<uint8_t, 16> SEND_TIME_UUID = {0x5f, 0x8e, 0x1c, 0x2a, 0x9b, 0x6d, 0x4e, 0x7f,
                                                           0x8a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71};

struct SendTime {
  int64_t sent_ns = 0;
  uint32_t sequence = 0;
  bool operator==(const SendTime&) const = default;
};

// The SEI NAL unit (header byte and escaped payload, without a length prefix) that carries `stamp`.
std::vector<uint8_t> send_time_nal(SendTime stamp);

// The first send time in the SEI NAL units of `access_unit`, whose NAL units are prefixed by
// `length_size` (1 to 4) big-endian bytes. Nothing when there is none or a NAL length runs past the end
// of the access unit; an SEI message that runs past the end of its NAL unit is not read.
std::optional<SendTime> read_send_time(std::span<const uint8_t> access_unit, size_t length_size);

// Where a NAL unit may go in front of the picture: the offset of the first slice's length prefix, after
// the delimiter and parameter sets, or the end when there is no slice. Nothing when a length runs past
// the end.
std::optional<size_t> first_slice_offset(std::span<const uint8_t> access_unit, size_t length_size);

// The NAL length size that the avc caps of `pad` give in their codec data (1 to 4), or nothing when
// the pad has no such caps.
std::optional<size_t> nal_length_size(GstPad* pad);

}  // namespace tamsel_host
