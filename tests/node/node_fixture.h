#pragma once
// Real nodes on loopback for the node's integration tests: keys, configurations, started handles, and
// the process-wide log captured so that tests can read what the node says.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "netstack/identity/keypair.h"
#include "p2p/src/swarm/node.h"
#include "p2p/src/swarm_blocking/node_handle.h"

namespace p2p::testing {

using namespace std::chrono_literals;

// Every line the process-wide logger wrote since the test binary started. Any thread.
class CapturedLog {
 public:
  // Installs the capture as the process-wide logger (once per process) with `directives`.
  static CapturedLog& install(std::string_view directives);

  // Index one past the newest line: what a test has seen so far.
  size_t mark() const;
  // Lines from `from` on that contain `text`.
  std::vector<std::string> lines_with(std::string_view text, size_t from = 0) const;
  // Waits until a line from `from` on contains `text`; returns it.
  std::optional<std::string> wait_for(std::string_view text, size_t from = 0,
                                      std::chrono::steady_clock::duration deadline = 20s) const;
  // Waits until a line from `from` on contains any of `texts`; returns it.
  std::optional<std::string> wait_for_any(std::vector<std::string_view> texts, size_t from = 0,
                                          std::chrono::steady_clock::duration deadline = 20s) const;
  // The position of the first line from `from` on that contains `text`, if any.
  std::optional<size_t> find(std::string_view text, size_t from = 0) const;

  void append(std::string line);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A group: its keypair and id. Members share it.
struct Group {
  netstack::Keypair keypair = netstack::Keypair::generate();
  std::string id() const;
};

// A node configuration for loopback tests: no mDNS, the given group, larger channels so that a burst
// of test frames is not thinned by the overflow rule.
swarm::NodeConfig loopback_config(const Group& group, std::vector<netstack::Multiaddr> dial = {},
                                  size_t channel_capacity = 256);

// Builds and starts a node listening on 127.0.0.1 and waits until it knows its address.
struct RunningNode {
  swarm_blocking::NodeHandle handle;
  netstack::Multiaddr address;  // with /p2p/<peer id>
};
RunningNode start_node(swarm::NodeConfig config);

// Waits for the next notification of `notifications` of the given kind.
std::optional<peer_state::PeerNotification> wait_notification(swarm_blocking::PeerNotifications& notifications,
                                                              bool connected,
                                                              std::chrono::steady_clock::duration deadline = 20s);

// A VideoFrame (or another kind) whose payload is `size` bytes derived from `seed`.
data_link::LinkFrame make_frame(data_link::FrameKind kind, uint32_t sequence, size_t size, uint8_t seed);

}  // namespace p2p::testing
