#pragma once
// What one p2psrc instance holds: its node, its "jitter-buffer", "sender" and "sender-timeout"
// settings, the wait cancellation token, the reordering buffer, the counters and the choice of sender.
// Each group has its own lock; no two are ever held together.
#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "gst-plugin/src/common/element_node.h"
#include "gst-plugin/src/p2psrc/debug_category.h"
#include "gst-plugin/src/p2psrc/jitter_buffer.h"
#include "gst-plugin/src/p2psrc/receive_stats.h"
#include "gst-plugin/src/p2psrc/sender_follower.h"
#include "p2p/node_handle.h"
#include "runtime/cancellation_token.h"

namespace sorvane {

// Target of the networking library's log lines that the element itself writes.
inline constexpr const char* P2PSRC_LOG_TARGET = "p2psrc";

// The one frame receiver that every create reads in a run, from start to stop. create keeps its own
// reference while it waits, so a stop never pulls it from under a waiting create.
using SourceRun = std::shared_ptr<p2p::FrameReceiver>;

struct SourceState {
  ElementNode<SourceRun> node{p2psrc_debug, P2PSRC_LOG_TARGET, NodeDirection::Receive};
  std::atomic<uint32_t> jitter_buffer_setting{0};  // the "jitter-buffer" property
  std::atomic<uint32_t> sender_timeout_ms{DEFAULT_SENDER_TIMEOUT_MS};  // the "sender-timeout" property
  mutable std::mutex sender_lock;
  std::string sender_setting;  // the "sender" property, under sender_lock; empty: any sender

  std::mutex unlock_lock;
  rt::CancellationToken wait_token;  // what create's waits watch; unlock cancels, unlock stop renews

  ReceiveStats stats;
  JitterBuffer jitter_buffer{stats.reorder};
  std::atomic<uint32_t> reorder_capacity{0};  // copied from "jitter-buffer" at start; 0 is off

  // Nanoseconds of the steady clock at the first start; NO_CLOCK_ORIGIN until then.
  static constexpr int64_t NO_CLOCK_ORIGIN = INT64_MIN;
  std::atomic<int64_t> clock_origin_ns{NO_CLOCK_ORIGIN};

  FollowCounters follow_counters;
  // Which sender's frames are pushed; it keeps the last metadata whose caps were set across runs,
  // since a sender may not send it again.
  SenderFollower follower{follow_counters};

  // Begins a run: a started pad has no caps, and nothing held in an earlier run is pushed in this one.
  // State-change thread, before the run's streaming thread starts.
  void begin_run(uint32_t capacity, FollowSettings follow = {}) {
    jitter_buffer.clear();
    follower.begin_run(std::move(follow));
    reorder_capacity.store(capacity);
  }
};

}  // namespace sorvane
