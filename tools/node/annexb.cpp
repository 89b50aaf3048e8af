#include "tools/node/annexb.h"

#include <optional>

namespace p2p_node {
namespace {

// Where each NAL unit's start code begins and where its header byte is.
struct NalPosition {
  size_t start_code;
  size_t header;
};

std::vector<NalPosition> find_nal_units(std::span<const uint8_t> stream) {
  std::vector<NalPosition> found;
  for (size_t i = 0; i + 3 <= stream.size(); ++i) {
    if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1) continue;
    const size_t start = (i > 0 && stream[i - 1] == 0) ? i - 1 : i;
    found.push_back({start, i + 3});
    i += 2;
  }
  return found;
}

struct NalInfo {
  bool picture_slice;       // a slice of a coded picture
  bool first_slice;         // ... that begins a new picture
  bool before_picture;      // AUD, parameter sets, SEI: belong in front of the next picture
  bool delimiter;           // an access unit delimiter
};

std::optional<NalInfo> inspect(std::span<const uint8_t> stream, size_t header, Codec codec) {
  if (codec == Codec::H264) {
    if (header >= stream.size()) return std::nullopt;
    const uint8_t type = stream[header] & 0x1f;
    const bool slice = type == 1 || type == 5;
    // first_mb_in_slice is ue(v): a leading 1 bit means 0, the first macroblock of a picture.
    const bool first = slice && header + 1 < stream.size() && (stream[header + 1] & 0x80) != 0;
    return NalInfo{slice, first, type == 6 || type == 7 || type == 8 || type == 9, type == 9};
  }
  if (header + 2 >= stream.size()) return std::nullopt;
  const uint8_t type = (stream[header] >> 1) & 0x3f;
  const bool slice = type <= 31;
  // first_slice_segment_in_pic_flag: the first bit after the two-byte header.
  const bool first = slice && (stream[header + 2] & 0x80) != 0;
  return NalInfo{slice, first, (type >= 32 && type <= 35) || type == 39, type == 35};
}

}  // namespace

std::vector<std::span<const uint8_t>> split_access_units(std::span<const uint8_t> stream, Codec codec) {
  std::vector<std::span<const uint8_t>> units;
  const auto nals = find_nal_units(stream);
  std::optional<size_t> unit_start;
  bool unit_has_picture = false;
  auto close_unit = [&](size_t end) {
    if (unit_start && end > *unit_start) units.push_back(stream.subspan(*unit_start, end - *unit_start));
  };
  for (const auto& nal : nals) {
    auto info = inspect(stream, nal.header, codec);
    if (!info) continue;
    const bool starts_unit = !unit_start || info->delimiter || (unit_has_picture && info->before_picture) ||
                             (unit_has_picture && info->first_slice);
    if (starts_unit) {
      close_unit(nal.start_code);
      unit_start = nal.start_code;
      unit_has_picture = false;
    }
    unit_has_picture |= info->picture_slice;
  }
  close_unit(stream.size());
  return units;
}

}  // namespace p2p_node
