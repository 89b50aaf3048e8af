#pragma once
// What one p2psink instance holds: its node with this run's stream publisher, and the counters.
#include <memory>

#include "gst-plugin/src/common/element_node.h"
#include "gst-plugin/src/p2psink/debug_category.h"
#include "p2p/frame_publisher.h"

namespace sorvane {

// Target of the networking library's log lines that the element itself writes.
inline constexpr const char* P2PSINK_LOG_TARGET = "p2psink";

// The publisher of one run's stream. The streaming thread and the peer forwarder keep their own
// references while they use it.
using SinkRun = std::shared_ptr<p2p::FramePublisher>;

struct SinkState {
  ElementNode<SinkRun> node{p2psink_debug, P2PSINK_LOG_TARGET, NodeDirection::Send};
  p2p::SendStats stats;  // lives as long as the instance
};

}  // namespace sorvane
