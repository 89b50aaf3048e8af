/*
 * Encodes the metadata message by hand in the protocol buffers wire format, appending the fields
 * in ascending order to one vector.
 */
#include "tools/node/video_meta.h"

namespace p2p_node {
namespace {

// Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
// 0x02.
void put_varint(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

// proto3 leaves fields at their default out of the message.
void put_number(std::vector<uint8_t>& out, uint32_t field, uint32_t value) {
  if (value == 0) return;
  put_varint(out, field << 3);
  put_varint(out, value);
}

}  // namespace

std::vector<uint8_t> encode_video_meta(Codec codec, uint32_t width, uint32_t height,
                                       std::span<const uint8_t> codec_data, uint32_t sent_frames) {
  std::vector<uint8_t> out;
  put_number(out, 1, static_cast<uint32_t>(codec));
  put_number(out, 2, width);
  put_number(out, 3, height);
  if (!codec_data.empty()) {
    // Wire type 2 is length-delimited: the tag 34, then the byte count, then the bytes.
    put_varint(out, (4 << 3) | 2);
    put_varint(out, codec_data.size());
    out.insert(out.end(), codec_data.begin(), codec_data.end());
  }
  put_number(out, 5, sent_frames);
  return out;
}

}  // namespace p2p_node
