/*
 * Reduces one reading of per-connection statistics to a single rate for the whole stream. One pass
 * keeps two minima, one over the sampled links and one over those whose window-full count rose,
 * and the second wins when it exists. The counts just read then replace the stored ones, so a
 * result depends on the calls before it.
 */
#include "gst-plugin/src/p2psink/slowest_link.h"

#include <algorithm>

namespace sorvane {

std::optional<LinkObservation> SlowestLink::observe(const std::vector<p2p::PeerStats>& peers) {
  std::map<netstack::ConnectionId, uint64_t> seen_now;
  std::optional<uint64_t> slowest_limited;
  std::optional<uint64_t> slowest;
  for (const auto& peer : peers) {
    if (!peer.admitted || !peer.link_rate) continue;
    const p2p::LinkRate& rate = *peer.link_rate;
    const auto previous = window_full_seen_.find(peer.connection_id);
    const bool limited = previous != window_full_seen_.end() && rate.window_full_sends > previous->second;
    // Stored before the zero-rate skip, so a link without a sample still moves its baseline. With
    // counts 1, 2, 2 and rates 0, 0, 3000 the third reading is not limited.
    seen_now[peer.connection_id] = rate.window_full_sends;
    if (rate.delivery_rate_bits_per_second == 0) continue;
    const uint64_t bits = rate.delivery_rate_bits_per_second;
    slowest = std::min(slowest.value_or(bits), bits);
    if (limited) slowest_limited = std::min(slowest_limited.value_or(bits), bits);
  }
  // Replacing the map, not merging into it, is what forgets connections that left or are not
  // admitted.
  window_full_seen_ = std::move(seen_now);
  if (slowest_limited) return LinkObservation{*slowest_limited, true};
  if (slowest) return LinkObservation{*slowest, false};
  return std::nullopt;
}

}  // namespace sorvane
