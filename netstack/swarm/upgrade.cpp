#include "netstack/swarm/upgrade.h"

#include "netstack/multistream/negotiate.h"
#include "runtime/log/logger.h"

namespace netstack::swarm {

std::string_view describe(StreamUpgradeError error) {
  switch (error) {
    case StreamUpgradeError::Timeout: return "stream negotiation timed out";
    case StreamUpgradeError::NotSupported: return "protocol not supported by the peer";
    case StreamUpgradeError::Io: return "stream failed before negotiation finished";
  }
  return "unknown stream upgrade error";
}

asio::awaitable<rt::Expected<std::unique_ptr<NegotiatedStream>, StreamUpgradeError>> open_outbound(
    Connection& connection, ConnectionId id, const OutboundRequest& request, KeepAlive::Guard guard) {
  auto opened = co_await connection.open_stream();
  if (!opened) co_return rt::unexpected(StreamUpgradeError::Io);
  if (request.optimistic) {
    auto proposed = co_await multistream::propose_lazily(std::move(*opened), request.protocol);
    if (!proposed) co_return rt::unexpected(StreamUpgradeError::Io);
    co_return std::make_unique<NegotiatedStream>(std::move(*proposed), request.protocol, std::move(guard));
  }
  std::vector<std::string> proposal(1, request.protocol);
  auto negotiated =
      co_await multistream::dialer_select(std::move(*opened), std::move(proposal), request.negotiation_timeout);
  if (!negotiated) {
    P2P_DEBUG("netstack::swarm", "Outbound stream negotiation failed", field("cid", id),
              field("protocol", request.protocol), field("error", multistream::describe(negotiated.error())));
    switch (negotiated.error()) {
      case multistream::NegotiationError::NotSupported: co_return rt::unexpected(StreamUpgradeError::NotSupported);
      case multistream::NegotiationError::Timeout: co_return rt::unexpected(StreamUpgradeError::Timeout);
      default: co_return rt::unexpected(StreamUpgradeError::Io);
    }
  }
  co_return std::make_unique<NegotiatedStream>(std::move(negotiated->stream), std::move(negotiated->protocol),
                                               std::move(guard));
}

asio::awaitable<std::unique_ptr<NegotiatedStream>> accept_inbound(std::unique_ptr<Stream> stream,
                                                                  std::vector<std::string> protocols,
                                                                  Duration time_limit,
                                                                  std::shared_ptr<KeepAlive> keep_alive,
                                                                  ConnectionId connection) {
  auto negotiated = co_await multistream::listener_select(std::move(stream), std::move(protocols), time_limit);
  if (!negotiated) {
    P2P_DEBUG("netstack::swarm", "Inbound stream negotiation failed", field("cid", connection),
              field("error", multistream::describe(negotiated.error())));
    co_return nullptr;
  }
  // Acquired only now, so a peer that stalls in negotiation does not hold the connection open.
  co_return std::make_unique<NegotiatedStream>(std::move(negotiated->stream), std::move(negotiated->protocol),
                                               KeepAlive::acquire(keep_alive));
}

}  // namespace netstack::swarm
