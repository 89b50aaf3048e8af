#pragma once
// The swarm's settings: time limits of the connection machinery.
#include <chrono>

#include "netstack/swarm/handler.h"

namespace netstack::swarm {

// Passed to the Swarm's constructor; fixed from then on.
struct SwarmConfig {
  // A dial or an incoming handshake that has not produced a connection by then fails.
  Duration connection_setup_timeout = std::chrono::seconds(10);
  // A connection without any stream that keeps it alive for this long is closed.
  Duration idle_connection_timeout = std::chrono::seconds(10);
  // Time limit for negotiating a stream the peer opened.
  Duration inbound_negotiation_timeout = kDefaultNegotiationTimeout;
};

}  // namespace netstack::swarm
