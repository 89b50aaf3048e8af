#pragma once
// Dialling one peer: its addresses are tried several at once and the first connection wins.
// Internal to the swarm.
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "netstack/core/connection.h"
#include "netstack/swarm/events.h"
#include "netstack/swarm/handler.h"

namespace netstack::swarm::detail {

// Dials `addresses` in their order with at most `concurrency` dials in flight (0 counts as 1), each
// failing after `setup_timeout`. Returns the first connection that reaches `peer` (any peer when
// unset), or a Transport DialError with every address's failure in address order. Dials still in
// flight when it returns are abandoned; a connection one of them still produces is closed. Runs on
// the transport's worker thread only.
asio::awaitable<rt::Expected<std::shared_ptr<Connection>, DialError>> dial_addresses(
    std::shared_ptr<Transport> transport, std::vector<Multiaddr> addresses, std::optional<PeerId> peer,
    Duration setup_timeout, size_t concurrency);

}  // namespace netstack::swarm::detail
