#pragma once
// The node's event loop: hands the few events that need another module to it, logs the rest, and
// shuts the node down gracefully when told to.
#include <asio/awaitable.hpp>

#include "p2p/src/swarm/node.h"
#include "runtime/cancellation_token.h"

namespace p2p::swarm {

// Runs until `stop` is cancelled, then closes every connection (draining events for 100 ms when there
// were any) and returns. Runs on the node's io_context, the node thread only.
asio::awaitable<void> run_event_loop(Node& node, rt::CancellationToken stop);

}  // namespace p2p::swarm
