/*
 * Keeps two maps by peer: the descriptions of established connections and the ids of admitted
 * ones. The swarm's request for a handler writes a description, a first admission reads it for
 * Connected, and the last admitted close reads it for Disconnected before it is dropped. A
 * connection therefore has to be established before it is admitted, or a first admission logs an
 * error instead of publishing.
 */
#include "p2p/src/peer_state/behaviour.h"

#include <fmt/format.h>

#include "netstack/swarm/idle_handler.h"
#include "runtime/log/logger.h"

namespace p2p::peer_state {

namespace swarm = netstack::swarm;

namespace {
constexpr const char* TARGET = "p2p::peer_state::behaviour";

// The description of a connection to `peer` whose remote address is `address`.
PeerConnection describe_connection(const netstack::PeerId& peer, netstack::ConnectionId connection,
                                   const netstack::Multiaddr& address) {
  // The IPv4 text stays empty when the address has no such component, as in
  // /ip6/fe80::1/udp/4001/quic-v1.
  PeerConnection info{peer, connection, address.to_string(), std::nullopt};
  for (const auto& component : address.components()) {
    if (const auto* ip4 = std::get_if<netstack::Ip4>(&component)) {
      const auto& octets = ip4->address;
      info.ipv4 = fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
      break;
    }
  }
  return info;
}

}  // namespace

void PeerStateBehaviour::on_authenticated(const netstack::PeerId& peer, netstack::ConnectionId connection) {
  // A peer already in the map has had its first admission, so a further connection only joins the
  // set and a repeated id changes nothing.
  if (auto admitted = admitted_connections_.find(peer); admitted != admitted_connections_.end()) {
    admitted->second.insert(connection);
    return;
  }
  // established() returns a copy, so moving from it leaves the record whole for a later
  // Disconnected.
  if (auto info = established(peer, connection)) {
    notify_.publish(PeerNotification{PeerNotification::Kind::Connected, std::move(*info)});
  }
  // Admitted even without a record, so that later admissions of the peer publish nothing either.
  admitted_connections_.emplace(peer, std::set<netstack::ConnectionId>{connection});
}

rt::Expected<std::unique_ptr<PeerStateBehaviour::Handler>, swarm::ConnectionDenied>
PeerStateBehaviour::handle_established_connection(const swarm::ConnectionInfo& info) {
  if (info.endpoint.role == netstack::Role::Listener) {
    P2P_TRACE(TARGET, "Behaviour inbound", field("cid", info.connection));
  } else {
    P2P_TRACE(TARGET, "Behaviour outbound", field("cid", info.connection));
  }
  // Indexing creates the peer's inner map on its first connection; an id already there gets the
  // new description.
  established_connections_[info.peer].insert_or_assign(
      info.connection, describe_connection(info.peer, info.connection, info.endpoint.remote_address));
  return std::unique_ptr<Handler>(std::make_unique<swarm::IdleHandler>());
}

void PeerStateBehaviour::on_swarm_event(const swarm::FromSwarm& event) {
  P2P_TRACE(TARGET, "Swarm event: " + swarm::to_string(event));
  if (const auto* closed = std::get_if<swarm::ConnectionClosed>(&event)) {
    P2P_DEBUG(TARGET, "Closed", field("connection", swarm::to_string(event)));
    connection_closed(closed->peer, closed->connection);
  }
}

void PeerStateBehaviour::connection_closed(const netstack::PeerId& peer, netstack::ConnectionId connection) {
  // This block has to run before the record is erased below, because Disconnected carries the
  // description of the closing connection.
  if (auto admitted = admitted_connections_.find(peer); admitted != admitted_connections_.end()) {
    admitted->second.erase(connection);
    // With 1 and 2 admitted, closing 1 leaves 2 and publishes nothing; closing an unadmitted 3
    // leaves the set unchanged.
    if (admitted->second.empty()) {
      if (auto info = established(peer, connection)) {
        notify_.publish(PeerNotification{PeerNotification::Kind::Disconnected, std::move(*info)});
      }
      // Dropped even when no description was found, so the peer's next admission counts as a first
      // one again.
      admitted_connections_.erase(admitted);
    }
  }
  if (auto record = established_connections_.find(peer); record != established_connections_.end()) {
    record->second.erase(connection);
    if (record->second.empty()) established_connections_.erase(record);
  }
}

std::optional<PeerConnection> PeerStateBehaviour::established(const netstack::PeerId& peer,
                                                              netstack::ConnectionId connection) const {
  if (auto record = established_connections_.find(peer); record != established_connections_.end()) {
    if (auto info = record->second.find(connection); info != record->second.end()) return info->second;
  }
  P2P_ERROR(TARGET, "Could not send connected notify. No entry found on established connections!",
            field("peer_id", peer), field("connection_id", connection));
  return std::nullopt;
}

}  // namespace p2p::peer_state
