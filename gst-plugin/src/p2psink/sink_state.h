#pragma once
// What one p2psink instance holds: its node with this run's stream publisher, the counters and the
// link watch with its settings.
#include <memory>
#include <mutex>
#include <optional>

#include "gst-plugin/src/common/element_node.h"
#include "gst-plugin/src/p2psink/adaptive_bitrate.h"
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
  AdaptiveBitrateSettings adaptive_bitrate;
  // The run's link watch: made at start, used by render, dropped at stop. The lock is never taken
  // with the node's.
  std::mutex link_watch_lock;
  std::optional<LinkRateWatch> link_watch;
};

}  // namespace sorvane
