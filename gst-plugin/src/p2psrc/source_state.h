#pragma once
// What one p2psrc instance holds: its settings, its running node, the wait cancellation token, the
// reordering buffer and the counters. Each group has its own lock; no two are ever held together.
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gst-plugin/src/common/node_properties.h"
#include "gst-plugin/src/common/peer_messages.h"
#include "gst-plugin/src/p2psrc/jitter_buffer.h"
#include "gst-plugin/src/p2psrc/receive_stats.h"
#include "p2p/src/swarm_blocking/node_handle.h"
#include "runtime/cancellation_token.h"

namespace sorvane {

// The stored property values; absent until written. Guarded by the settings lock.
struct SourceSettings {
  NodeProperties node;
  std::optional<uint32_t> jitter_buffer;
};

// A started node with the one frame receiver that every create reads, from start to stop. create
// keeps its own references while it waits, so a stop never pulls them from under a waiting create.
struct RunningNode {
  std::shared_ptr<p2p::swarm_blocking::NodeHandle> handle;
  std::shared_ptr<p2p::swarm_blocking::FrameReceiver> receiver;
  std::unique_ptr<PeerMessageForwarder> peers;  // destroyed before the node stops
};

struct SourceState {
  std::mutex settings_lock;
  SourceSettings settings;

  std::mutex state_lock;
  std::optional<RunningNode> node;  // present exactly while started

  std::mutex unlock_lock;
  rt::CancellationToken wait_token;  // what create's waits watch; unlock cancels, unlock stop renews

  ReceiveStats stats;
  JitterBuffer jitter_buffer{stats.reorder};
  std::atomic<uint32_t> reorder_capacity{0};  // copied from "jitter-buffer" at start; 0 is off

  // Nanoseconds of the steady clock at the first start; NO_CLOCK_ORIGIN until then.
  static constexpr int64_t NO_CLOCK_ORIGIN = INT64_MIN;
  std::atomic<int64_t> clock_origin_ns{NO_CLOCK_ORIGIN};

  bool caps_set = false;  // streaming thread only
};

}  // namespace sorvane
