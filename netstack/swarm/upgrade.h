#pragma once
// Stream negotiation for the swarm's connection tasks, with the swarm's error kinds.
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "netstack/core/connection.h"
#include "netstack/swarm/handler.h"

namespace netstack::swarm {

// Opens a stream on `connection` and negotiates `request.protocol` as dialer.
asio::awaitable<rt::Expected<std::unique_ptr<NegotiatedStream>, StreamUpgradeError>> open_outbound(
    Connection& connection, ConnectionId id, const OutboundRequest& request, KeepAlive::Guard guard);

// Negotiates a stream the peer opened against `protocols` as listener; nullopt when it fails (the
// peer proposed nothing we serve, stalled, or the stream broke). Failures are logged, not reported.
// The negotiated stream counts in `keep_alive` from then on; the negotiation does not.
asio::awaitable<std::unique_ptr<NegotiatedStream>> accept_inbound(std::unique_ptr<Stream> stream,
                                                                  std::vector<std::string> protocols,
                                                                  Duration time_limit,
                                                                  std::shared_ptr<KeepAlive> keep_alive,
                                                                  ConnectionId connection);

}  // namespace netstack::swarm
