#pragma once
// The local peer-to-peer node: its identity, its QUIC transport, the six protocol modules composed
// into NodeBehaviour, and the threads they run on.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/io_context.hpp>

#include "netstack/identity/peer_id.h"
#include "netstack/mdns/behaviour.h"
#include "netstack/ping/behaviour.h"
#include "netstack/swarm/composed.h"
#include "netstack/swarm/swarm.h"
#include "p2p/src/data_link/behaviour.h"
#include "p2p/src/group_auth/behaviour.h"
#include "p2p/src/peer_dial/behaviour.h"
#include "p2p/src/peer_state/behaviour.h"
#include "p2p/src/swarm/listen_addresses.h"
#include "p2p/src/swarm/node_config.h"
#include "runtime/error.h"
#include "runtime/executor_thread.h"
#include "runtime/expected.h"

namespace p2p::swarm {

// The members in this order: whoever comes first supplies a work step first, and inbound streams go to
// the first member that serves their protocol.
using NodeComposition =
    netstack::swarm::ComposedBehaviour<group_auth::GroupAuthBehaviour, data_link::DataLinkBehaviour,
                                       peer_state::PeerStateBehaviour, peer_dial::PeerDialBehaviour,
                                       netstack::ping::Behaviour, netstack::mdns::Behaviour>;

// The composition, with named access to the members the event loop calls. Node thread only.
class NodeBehaviour : public NodeComposition {
 public:
  using NodeComposition::NodeComposition;

  group_auth::GroupAuthBehaviour& auth() { return get<AUTH>(); }
  data_link::DataLinkBehaviour& data() { return get<DATA>(); }
  peer_state::PeerStateBehaviour& peer_state() { return get<PEER_STATE>(); }
  peer_dial::PeerDialBehaviour& peer_dial() { return get<PEER_DIAL>(); }

  // Member indices, which are also the indices of NodeEvent's alternatives.
  static constexpr size_t AUTH = 0;
  static constexpr size_t DATA = 1;
  static constexpr size_t PEER_STATE = 2;
  static constexpr size_t PEER_DIAL = 3;
  static constexpr size_t PING = 4;
  static constexpr size_t MDNS = 5;
};

// One module output, by member index (see NodeBehaviour's indices).
using NodeEvent = NodeBehaviour::OutEvent;
using NodeSwarm = netstack::swarm::Swarm<NodeBehaviour>;

// A built node, not yet listening. It owns its two threads' machinery: the worker "swarm-rt" (running
// from construction on: connection tasks, handlers, mDNS sockets) and the event loop's io_context,
// which the thread that runs the node drives. Hand it whole to that thread; from then on it is used
// and destroyed there only.
class Node {
 public:
  Node(Node&&) noexcept = default;
  Node& operator=(Node&&) noexcept = default;
  // Closes everything: the swarm first (while the worker still runs), then the worker, then the loop.
  ~Node();

  asio::io_context& io() { return *io_; }
  NodeSwarm& swarm() { return *swarm_; }
  NodeBehaviour& behaviour() { return swarm_->behaviour(); }
  const netstack::PeerId& local_peer_id() const { return swarm_->local_peer_id(); }
  // Kept up to date by the event loop; shared with whoever wants to read them from another thread.
  const std::shared_ptr<ListenAddresses>& listen_addresses() const { return listen_addresses_; }

 private:
  friend rt::Expected<Node, rt::Error> build_node(NodeConfig config);
  Node() = default;

  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<rt::ExecutorThread> worker_;
  std::unique_ptr<NodeSwarm> swarm_;
  std::shared_ptr<ListenAddresses> listen_addresses_ = std::make_shared<ListenAddresses>();
};

// Builds a node from `config`, which it consumes (keys wiped when it returns). Fails with the operating
// system's error when mDNS cannot be set up, with "protocol has to be either data or video" for the
// other protocol selectors, with "dial address without /p2p/<peer id>" and with the transport's
// error; nothing is left running then.
rt::Expected<Node, rt::Error> build_node(NodeConfig config);

}  // namespace p2p::swarm
