// Decodes arbitrary bytes as a VideoMeta. A payload that decodes must encode to a message that decodes
// to the same value, encoding that value again must give the same bytes, and codec_data must lie inside
// the payload it was decoded from.
#include <cstdint>
#include <span>

#include "p2p/video_meta.h"

using p2p::decode_video_meta;
using p2p::encode_video_meta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto payload = rt::Bytes::copy_from(std::span<const uint8_t>(data, size));
  const auto decoded = decode_video_meta(payload);
  if (!decoded) {
    if (describe(decoded.error()).empty()) __builtin_trap();
    return 0;
  }
  const auto& codec_data = decoded->codec_data;
  if (!codec_data.empty() &&
      (codec_data.data() < payload.data() || codec_data.data() + codec_data.size() > payload.data() + payload.size()))
    __builtin_trap();

  const auto encoded = encode_video_meta(*decoded);
  const auto again = decode_video_meta(encoded);
  if (!again || !(*again == *decoded)) __builtin_trap();
  if (!(encode_video_meta(*again) == encoded)) __builtin_trap();
  return 0;
}
