/*
 * Gives access to the one shared state, copies its video counters and passes log texts to the
 * host's callback.
 */
#include "bridge_state.h"

namespace tamsel {

VideoStats VideoStatsCounters::snapshot() const {
  VideoStats stats{};
  stats.key_frames = key_frames.load(std::memory_order_relaxed);
  stats.delta_frames = delta_frames.load(std::memory_order_relaxed);
  stats.running_time = running_time.load(std::memory_order_relaxed);
  stats.jitter = jitter.load(std::memory_order_relaxed);
  stats.processed = processed.load(std::memory_order_relaxed);
  stats.dropped = dropped.load(std::memory_order_relaxed);
  return stats;
}

BridgeState& bridge_state() {
  // The language runs this initialisation once, even when several threads make the first call
  // together.
  static BridgeState* const state = new BridgeState;
  return *state;
}

void log_text(const char* text) {
  if (LoggingDelegate delegate = bridge_state().delegates.logging.load(); delegate != nullptr) delegate(text);
}

}  // namespace tamsel
