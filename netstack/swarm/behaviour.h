#pragma once
// The per-node half of a protocol module, driven by the swarm on the node's thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "netstack/swarm/events.h"
#include "netstack/swarm/handler.h"
#include "runtime/expected.h"

namespace netstack::swarm {

struct ConnectionInfo {
  PeerId peer;
  ConnectionId connection;
  ConnectedPoint endpoint;
};

// A module's refusal of a connection; the whole connection is then closed.
struct ConnectionDenied {
  std::string reason;
};

// Module actions, one per work step.
template <class E>
struct GenerateEvent {
  E event;
};
struct DialPeer {
  DialOpts opts;
};
// A message for the module's own handler on one connection of `peer`, or on any one of them.
template <class In>
struct NotifyHandler {
  PeerId peer;
  std::optional<ConnectionId> connection;  // nullopt: a connection of the swarm's choosing
  In event;
};
// Closes one connection of `peer`, or all of them.
struct CloseConnection {
  PeerId peer;
  std::optional<ConnectionId> connection;
};
template <class E, class In>
using BehaviourAction = std::variant<GenerateEvent<E>, DialPeer, NotifyHandler<In>, CloseConnection>;

// A protocol module. Runs on the node thread only; its handlers run on the worker.
template <class In, class Out, class Event>
class NetworkBehaviour {
 public:
  using Handler = ConnectionHandler<In, Out>;
  using HandlerIn = In;
  using HandlerOut = Out;
  using OutEvent = Event;
  virtual ~NetworkBehaviour() = default;

  // A handler for a new established connection, inbound or outbound, or a refusal.
  virtual rt::Expected<std::unique_ptr<Handler>, ConnectionDenied> handle_established_connection(
      const ConnectionInfo& info) = 0;
  // Addresses this module knows for a peer that is about to be dialled.
  virtual std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) {
    (void)peer;
    return {};
  }
  virtual void on_swarm_event(const FromSwarm& event) { (void)event; }
  virtual void on_connection_handler_event(const PeerId& peer, ConnectionId connection, Out event) = 0;
  // One work step: the next action, or nothing.
  virtual std::optional<BehaviourAction<Event, In>> poll() = 0;
  // `wake` asks the swarm for another work step; for modules whose work arrives from elsewhere
  // (timers, sockets). Node thread only.
  virtual void set_waker(std::function<void()> wake) { (void)wake; }
};

}  // namespace netstack::swarm
