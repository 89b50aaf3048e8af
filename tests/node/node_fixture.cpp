/*
 * Takes a test from a Group to a running node: loopback_config() gives every node a fresh identity
 * beside the shared group keypair, and start_node() builds it, starts it and waits for its
 * address. Setup failures throw, so callers get a usable node or none. The other helpers pick
 * ports, filter notifications and make repeatable payloads.
 */
#include "tests/node/node_fixture.h"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "p2p/src/keys/keys.h"

namespace p2p::testing {

std::string Group::id() const { return group_id_of(keypair); }

std::string secret_text_of(const netstack::Keypair& keypair) { return secret_text(keypair); }

std::string peer_id_of(const netstack::Keypair& keypair) {
  return netstack::PeerId::from_public_key(keypair.public_key()).to_base58();
}

swarm::NodeConfig loopback_config(const Group& group, std::vector<netstack::Multiaddr> dial, size_t channel_capacity) {
  return swarm::NodeConfig{.group_id = group.id(),
                           .identity_keypair = generate_identity_keypair(),
                           .group_keypair = group.keypair,
                           .channel_capacity = channel_capacity,
                           .mdns = false,
                           .dial_addresses = std::move(dial)};
}

RunningNode start_node(swarm::NodeConfig config, uint16_t port) {
  auto node = swarm::build_node(std::move(config));
  if (!node) throw std::runtime_error("build_node: " + describe(node.error()));
  auto listen = netstack::Multiaddr::parse("/ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic-v1");
  auto handle = p2p::NodeHandle::start(std::move(*node), *listen);
  if (!handle) throw std::runtime_error("start: " + describe(handle.error()));
  // With port 0 the system picks the port, so the real address has to be read back from the node.
  auto addresses = handle->listen_addresses(20s);
  if (addresses.empty()) throw std::runtime_error("the node reported no listen address");
  auto address = netstack::Multiaddr::parse(addresses.front().to_string() + "/p2p/" +
                                            handle->local_peer_id().to_base58());
  return RunningNode{std::move(*handle), std::move(*address)};
}

uint16_t free_udp_port() {
  asio::io_context io;
  // Binding to port 0 makes the system assign a free port; the socket closes on return, so a node
  // can then bind it.
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return socket.local_endpoint().port();
}

std::optional<peer_state::PeerNotification> wait_notification(p2p::PeerNotifications& notifications,
                                                              bool connected,
                                                              std::chrono::steady_clock::duration deadline) {
  // Fixed once, so notifications that are skipped do not extend the wait.
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto outcome = notifications.recv_until(until);
    if (outcome.kind != rt::broadcast::WaitKind::Item) {
      // An overflow is no reason to stop, as a matching notification may still follow; other
      // outcomes without an item end the wait.
      if (outcome.kind == rt::broadcast::WaitKind::Overflowed) continue;
      return std::nullopt;
    }
    // A notification of the other kind is consumed and lost to later waits on the same receiver.
    if ((outcome.item->kind == peer_state::PeerNotification::Kind::Connected) == connected)
      return std::move(*outcome.item);
  }
}

data_link::LinkFrame make_frame(data_link::FrameKind kind, uint32_t sequence, size_t size, uint8_t seed) {
  std::vector<uint8_t> payload(size);
  // The sum wraps to a byte: seed 1 and sequence 2 give 3, 34, 65, and index 9 gives 282, stored
  // as 26. A test can recompute the payload to check what arrived.
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(seed + i * 31 + sequence);
  return data_link::LinkFrame{kind, sequence, rt::Bytes::copy_from(std::span<const uint8_t>(payload))};
}

}  // namespace p2p::testing
