#pragma once
// Peer state: records every established connection and which of them passed group authentication,
// and publishes Connected when a peer's first admitted connection comes up and Disconnected when its
// last admitted connection closes. Installs no stream protocol, never refuses a connection and
// produces no events for the node.
#include <map>
#include <set>

#include "netstack/swarm/behaviour.h"
#include "p2p/src/peer_state/peer_notify.h"

namespace p2p::peer_state {

// Node thread only (the swarm and the node's event loop); subscribers read their ends on any thread.
class PeerStateBehaviour final
    : public netstack::swarm::NetworkBehaviour<netstack::swarm::NoEvent, netstack::swarm::NoEvent,
                                               netstack::swarm::NoEvent> {
 public:
  using Action = netstack::swarm::BehaviourAction<netstack::swarm::NoEvent, netstack::swarm::NoEvent>;

  PeerStateBehaviour() = default;

  // Group authentication admitted `connection` of `peer`: the peer's first admission publishes
  // Connected with that connection's description.
  void on_authenticated(const netstack::PeerId& peer, netstack::ConnectionId connection);
  // A new active receiving end for the notifications published from now on; read it on any thread.
  NotificationReceiver subscribe() const { return notify_.subscribe(); }

  // Records the connection.
  rt::Expected<std::unique_ptr<Handler>, netstack::swarm::ConnectionDenied> handle_established_connection(
      const netstack::swarm::ConnectionInfo& info) override;
  // A closed connection ends its record and, when it was the peer's last admitted one, publishes
  // Disconnected with its description.
  void on_swarm_event(const netstack::swarm::FromSwarm& event) override;
  void on_connection_handler_event(const netstack::PeerId&, netstack::ConnectionId,
                                   netstack::swarm::NoEvent) override {}
  std::optional<Action> poll() override { return std::nullopt; }

 private:
  void connection_closed(const netstack::PeerId& peer, netstack::ConnectionId connection);
  // The recorded description of a connection; logs the inconsistency when there is none.
  std::optional<PeerConnection> established(const netstack::PeerId& peer, netstack::ConnectionId connection) const;

  // Every established connection; a peer is present while it has one.
  std::map<netstack::PeerId, std::map<netstack::ConnectionId, PeerConnection>> established_connections_;
  // Connections that passed group authentication; a peer is present while its set is not empty.
  std::map<netstack::PeerId, std::set<netstack::ConnectionId>> admitted_connections_;
  PeerNotify notify_;
};

}  // namespace p2p::peer_state
