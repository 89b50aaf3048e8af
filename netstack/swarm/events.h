#pragma once
// What the swarm tells every module (and the event loop): connections, listeners and dials.
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "netstack/core/connection.h"

namespace netstack::swarm {

// When a dial goes ahead, judged against the swarm's connections and dials at the moment of the call.
enum class PeerCondition {
  Always,
  Disconnected,               // only if the peer has no established connection
  NotDialing,                 // only if no dial to the peer is under way
  DisconnectedAndNotDialing,  // only if the peer is neither connected nor being dialled
};

// What to dial. The peer is optional when the addresses alone are dialled (or name it with /p2p/).
struct DialOpts {
  std::optional<PeerId> peer;
  std::vector<Multiaddr> addresses;
  PeerCondition condition = PeerCondition::DisconnectedAndNotDialing;
};

// Why a dial failed.
struct DialError {
  enum class Kind {
    ConditionFalse,  // the peer condition did not hold; nothing was dialled
    NoAddresses,     // no address given and no module knew one
    Denied,          // a module refused the established connection
    Transport,       // every address failed; `failures` says why, per address
  } kind;
  std::vector<DialFailure> failures;
};
std::string describe(const DialError& error);

struct ConnectionEstablished {
  PeerId peer;
  ConnectionId connection;
  ConnectedPoint endpoint;
  size_t other_established;  // other connections to the same peer
};
struct ConnectionClosed {
  PeerId peer;
  ConnectionId connection;
  ConnectedPoint endpoint;
  CloseCause cause;
  size_t remaining_established;
};
// A peer started a handshake with one of our listeners.
struct IncomingConnection {
  ConnectionId connection;
  Multiaddr local_address;
  Multiaddr send_back_address;
};
struct IncomingConnectionError {
  ConnectionId connection;
  Multiaddr local_address;
  Multiaddr send_back_address;
  std::string error;
};
struct OutgoingConnectionError {
  std::optional<PeerId> peer;
  ConnectionId connection;
  DialError error;
};
struct NewListenAddr {
  ListenerId listener;
  Multiaddr address;
};
struct ExpiredListenAddr {
  ListenerId listener;
  Multiaddr address;
};
// A listener ended; with `error` when it failed.
struct ListenerClosed {
  ListenerId listener;
  std::optional<std::string> error;
};
struct Dialing {
  std::optional<PeerId> peer;
  ConnectionId connection;
};

// Every notification, given to all modules in member order.
using FromSwarm = std::variant<ConnectionEstablished, ConnectionClosed, IncomingConnection, IncomingConnectionError,
                               OutgoingConnectionError, NewListenAddr, ExpiredListenAddr, ListenerClosed, Dialing>;

// A module's output as the event loop sees it.
template <class E>
struct BehaviourEvent {
  E event;
};

// What the event loop receives: a module output or one of the notifications.
template <class E>
using SwarmEvent = std::variant<BehaviourEvent<E>, ConnectionEstablished, ConnectionClosed, IncomingConnection,
                                IncomingConnectionError, OutgoingConnectionError, NewListenAddr, ExpiredListenAddr,
                                ListenerClosed, Dialing>;

template <class E>
SwarmEvent<E> to_swarm_event(FromSwarm notification) {
  return std::visit([](auto&& value) -> SwarmEvent<E> { return std::move(value); }, std::move(notification));
}

// A one-line debug description, for logs.
std::string to_string(const FromSwarm& notification);
std::string describe(const CloseCause& cause);

}  // namespace netstack::swarm
