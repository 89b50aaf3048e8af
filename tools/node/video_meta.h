#pragma once
// The metadata message a sender publishes ahead of its video frames (protocol buffers, proto3):
// codec (1), width (2), height (3), codec_data (4), sent_frames (5).
#include <cstdint>
#include <span>
#include <vector>

#include "tools/node/annexb.h"

namespace p2p_node {

std::vector<uint8_t> encode_video_meta(Codec codec, uint32_t width, uint32_t height,
                                       std::span<const uint8_t> codec_data, uint32_t sent_frames);

}  // namespace p2p_node
