/*
 * Launches a node in fail-fast stages, returning the first error as text. Both keys and the
 * excluded peer are parsed before anything is built, so a bad setting ends the launch before a
 * node exists. The parsed values are then moved along one chain: into the configuration, the node
 * and the running handle.
 */
#include "gst-plugin/src/common/node_launch.h"

#include <chrono>
#include <utility>
#include <vector>

#include "p2p/src/keys/keys.h"
#include "p2p/src/swarm/node.h"

namespace sorvane {

using p2p::swarm_blocking::NodeHandle;

rt::Expected<NodeHandle, std::string> launch_node(const NodeSettings& settings) {
  // Wrapping the generated keypair gives both branches the same type, so one check covers them;
  // only a supplied secret can fail here.
  auto identity = settings.peer_secret ? p2p::keypair_from_secret_text(settings.peer_secret->view())
                                       : rt::Expected<netstack::Keypair, p2p::KeyTextError>(
                                             p2p::generate_identity_keypair());
  if (!identity) return rt::unexpected(p2p::describe(identity.error()));
  auto group_keypair = p2p::keypair_from_secret_text(settings.group_secret.view());
  if (!group_keypair) return rt::unexpected(p2p::describe(group_keypair.error()));
  // Derived here because the keypair is moved into the configuration below.
  auto group_id = p2p::group_id_of(*group_keypair);

  std::vector<netstack::PeerId> filtered_peers;
  if (settings.filtered_peer) {
    auto peer = netstack::PeerId::from_base58(*settings.filtered_peer);
    if (!peer) return rt::unexpected(std::string(netstack::describe(peer.error())));
    filtered_peers.push_back(std::move(*peer));
  }

  p2p::swarm::NodeConfig config{
      .group_id = std::move(group_id),
      .filtered_peers = std::move(filtered_peers),
      .ping_timeout = std::chrono::seconds(5),
      .mdns_ttl = std::chrono::seconds(120),
      .mdns_query_interval = std::chrono::seconds(10),
      .ping_interval = std::chrono::seconds(5),
      .identity_keypair = std::move(*identity),
      .group_keypair = std::move(*group_keypair),
      .channel_capacity = 10,
      .protocol = settings.protocol,
  };
  auto node = p2p::swarm::build_node(std::move(config));
  if (!node) return rt::unexpected(rt::describe(node.error()));
  auto handle = NodeHandle::start(std::move(*node), p2p::DEFAULT_LISTEN_ADDRESS.get());
  if (!handle) return rt::unexpected(rt::describe(handle.error()));
  // `*handle` is an lvalue, so without the move this would ask for a copy.
  return std::move(*handle);
}

}  // namespace sorvane
