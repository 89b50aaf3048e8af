/*
 * Turns a congestion sample into a LinkRate, converting only the delivery rate.
 */
#include "p2p/src/peer_stats/link_rate.h"

#include <limits>

namespace p2p::peer_stats {

LinkRate link_rate_from(const netstack::CongestionSample& sample) {
  constexpr uint64_t top = std::numeric_limits<uint64_t>::max();
  const uint64_t bytes = sample.delivery_rate_bytes_per_second;
  // Comparing with top / 8 before multiplying avoids wraparound: top / 8 + 1 times 8 would give 0.
  return LinkRate{
      .delivery_rate_bits_per_second = bytes > top / 8 ? top : bytes * 8,
      .congestion_window_bytes = sample.congestion_window_bytes,
      .bytes_in_flight = sample.bytes_in_flight,
      .smoothed_rtt = sample.smoothed_rtt,
      .window_full_sends = sample.window_full_sends,
  };
}

}  // namespace p2p::peer_stats
