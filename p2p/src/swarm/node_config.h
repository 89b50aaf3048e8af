#pragma once
// What a node is built from: its identity, its group, its peers to leave alone and its timings.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "netstack/identity/keypair.h"
#include "netstack/identity/peer_id.h"
#include "netstack/multiaddr/multiaddr.h"
#include "p2p/src/data_link/behaviour.h"
#include "runtime/duration.h"

namespace p2p::swarm {

// A plain value, consumed by build_node (its keys are wiped when it is released). Any thread.
struct NodeConfig {
  std::string group_id;                         // group_id_of the group keypair
  std::vector<netstack::PeerId> filtered_peers;  // never dialled
  rt::Duration ping_timeout = std::chrono::seconds(5);  // one ping exchange; also the idle-connection timeout
  rt::Duration mdns_ttl = std::chrono::seconds(120);
  rt::Duration mdns_query_interval = std::chrono::seconds(10);
  rt::Duration ping_interval = std::chrono::seconds(5);
  netstack::Keypair identity_keypair;
  netstack::Keypair group_keypair;
  size_t channel_capacity = 10;  // of each of the data link's two frame channels
  data_link::LinkProtocol protocol = data_link::LinkProtocol::Video;
  // Discovery by mDNS; without it the module watches no interface and peers are dialled by hand.
  bool mdns = true;
  // Peers to dial as soon as the node listens and to redial whenever they are not connected (addresses
  // ending in /p2p/<peer id>), for hosts without discovery; the dialing rule of discovered peers does
  // not apply to them.
  std::vector<netstack::Multiaddr> dial_addresses;
  // A connection whose peer has not been admitted this long after it started is closed.
  rt::Duration token_timeout = std::chrono::seconds(10);
};

}  // namespace p2p::swarm
