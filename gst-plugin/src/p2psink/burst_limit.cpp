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

std::optional<uint32_t> BufferFitter::fit(uint32_t burst_ms, uint32_t bitrate_kbps,
                                          std::optional<uint32_t> changed_to,
                                          std::optional<LinkObservation> slowest) {
  if (changed_to && slowest && slowest->path_limited && slowest->delivery_rate_bits_per_second > 0)
    link_bits_per_second_ = slowest->delivery_rate_bits_per_second;
  if (!link_bits_per_second_) return std::nullopt;
  if (!changed_to && fitted_for_burst_ms_ == burst_ms) return std::nullopt;
  fitted_for_burst_ms_ = burst_ms;
  const uint32_t ms =
      burst_ms == 0 ? given_ms_ : buffer_ms_for_burst(burst_ms, *link_bits_per_second_, bitrate_kbps, given_ms_);
  if (ms == buffer_ms_) return std::nullopt;
  buffer_ms_ = ms;
  return ms;
}

}  // namespace sorvane
