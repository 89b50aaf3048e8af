#pragma once
// Real nodes on loopback for the node's integration tests: keys, configurations and started handles;
// tests read what the node says through the process's LogCapture.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "netstack/identity/keypair.h"
#include "p2p/src/swarm/node.h"
#include "p2p/node_handle.h"
#include "runtime/log/testing/log_capture.h"

namespace p2p::testing {

using namespace std::chrono_literals;

using rt::log::testing::LogCapture;

// A group: its keypair and id. Members share it.
struct Group {
  netstack::Keypair keypair = netstack::Keypair::generate();
  std::string id() const;
};

// The secret text of `keypair`, as "group-secret", "peer-secret" and --group-secret take it.
std::string secret_text_of(const netstack::Keypair& keypair);
// The base58 peer id of a node whose identity is `keypair`.
std::string peer_id_of(const netstack::Keypair& keypair);

// A node configuration for loopback tests: no mDNS, the given group, larger channels so that a burst
// of test frames is not thinned by the overflow rule.
swarm::NodeConfig loopback_config(const Group& group, std::vector<netstack::Multiaddr> dial = {},
                                  size_t channel_capacity = 256);

// Builds and starts a node listening on 127.0.0.1 (on `port`, or one the system picks) and waits until
// it knows its address.
struct RunningNode {
  p2p::NodeHandle handle;
  netstack::Multiaddr address;  // with /p2p/<peer id>
};
RunningNode start_node(swarm::NodeConfig config, uint16_t port = 0);

// A UDP port on 127.0.0.1 that was free a moment ago, for nodes that must know each other's address
// before either starts.
uint16_t free_udp_port();

// Waits for the next notification of `notifications` of the given kind.
std::optional<peer_state::PeerNotification> wait_notification(p2p::PeerNotifications& notifications,
                                                              bool connected,
                                                              std::chrono::steady_clock::duration deadline = 20s);

// A VideoFrame (or another kind) whose payload is `size` bytes derived from `seed`.
data_link::LinkFrame make_frame(data_link::FrameKind kind, uint32_t sequence, size_t size, uint8_t seed);

}  // namespace p2p::testing
