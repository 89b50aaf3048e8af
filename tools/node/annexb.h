#pragma once
// Splits an H.264 or H.265 Annex-B byte stream into access units, each kept with its start codes.
#include <cstdint>
#include <span>
#include <vector>

namespace p2p_node {

enum class Codec { H264 = 0, H265 = 1 };

// The access units of `stream` in order, as byte ranges of it. A new unit starts at an access unit
// delimiter, at parameter sets or SEI that follow a picture's slices, and at the first slice of a
// picture. Bytes before the first start code are skipped.
std::vector<std::span<const uint8_t>> split_access_units(std::span<const uint8_t> stream, Codec codec);

}  // namespace p2p_node
