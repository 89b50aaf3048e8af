#pragma once
// The swarm's settings: time limits of the connection machinery and how a peer's addresses are dialled.
#include <chrono>
#include <cstddef>

#include "netstack/swarm/handler.h"

namespace netstack::swarm {

// Passed to the Swarm's constructor; fixed from then on.
struct SwarmConfig {
  // A dial of one address or an incoming handshake that has not produced a connection by then fails.
  Duration connection_setup_timeout = std::chrono::seconds(10);
  // A connection without any stream that keeps it alive for this long is closed.
  Duration idle_connection_timeout = std::chrono::seconds(10);
  // Time limit for negotiating a stream the peer opened.
  Duration inbound_negotiation_timeout = DEFAULT_NEGOTIATION_TIMEOUT;
  // How many of a peer's addresses are dialled at once (in address order; 0 counts as 1). The first
  // connection wins, so an unreachable address does not hold up a good one behind it.
  size_t dial_concurrency = 5;
};

}  // namespace netstack::swarm
