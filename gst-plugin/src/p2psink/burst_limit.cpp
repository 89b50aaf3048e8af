#include "gst-plugin/src/p2psink/burst_limit.h"

#include <algorithm>

namespace sorvane {

uint32_t buffer_ms_for_burst(uint32_t burst_ms, uint64_t link_bits_per_second, uint32_t bitrate_kbps,
                             uint32_t ceiling_ms) {
  if (bitrate_kbps == 0) return ceiling_ms;
  // In floating point: the link's rate is a measurement, and any 64-bit value must not overflow.
  const double ms = static_cast<double>(burst_ms) * static_cast<double>(link_bits_per_second) /
                    (static_cast<double>(bitrate_kbps) * 1000.0);
  const double floor = std::min<uint32_t>(1, ceiling_ms);
  return static_cast<uint32_t>(std::clamp<double>(ms, floor, ceiling_ms));
}

}  // namespace sorvane
