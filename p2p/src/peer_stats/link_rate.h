#pragma once
// The link rate of a statistics entry, read from its connection's congestion gauge.
#include "netstack/core/congestion_gauge.h"
#include "p2p/link_rate.h"

namespace p2p::peer_stats {

// `sample` in the units PeerStats shows (bits, not bytes, per second; saturating at the top).
LinkRate link_rate_from(const netstack::CongestionSample& sample);

}  // namespace p2p::peer_stats
