#pragma once
// What one p2psink instance holds: its settings, its running node with the stream publisher, and the
// counters. Each group has its own lock; the two are never held together.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gst-plugin/src/common/peer_messages.h"
#include "gst-plugin/src/common/node_properties.h"
#include "gst-plugin/src/p2psink/frame_publisher.h"
#include "p2p/src/swarm_blocking/node_handle.h"

namespace sorvane {

// A started node and the publisher of this run's stream. The streaming thread and the peer forwarder
// keep their own references to the publisher while they use it.
struct RunningSink {
  std::unique_ptr<p2p::swarm_blocking::NodeHandle> handle;
  std::shared_ptr<FramePublisher> publisher;
  std::unique_ptr<PeerMessageForwarder> peers;  // destroyed before the node stops
};

struct SinkState {
  std::mutex settings_lock;
  NodeProperties settings;

  std::mutex state_lock;
  std::optional<RunningSink> node;  // present exactly while started

  SendStats stats;  // lives as long as the instance
};

}  // namespace sorvane
