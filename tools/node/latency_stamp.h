#pragma once
// Synthetic frames carry the sender's monotonic clock, so that a receiver on the same host (any
// network namespace shares the clock) can tell how long a frame took from publishing to arrival.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "runtime/latency_histogram.h"

namespace p2p_node {

inline constexpr size_t LATENCY_STAMP_SIZE = 16;

// Writes a marker and the current monotonic time into the first LATENCY_STAMP_SIZE bytes.
void write_latency_stamp(std::span<uint8_t> payload);
// The monotonic time in nanoseconds a stamped payload carries; nothing for an unstamped one.
std::optional<int64_t> read_latency_stamp(std::span<const uint8_t> payload);

// Collects the latency of stamped payloads; unstamped ones are ignored. One thread.
class LatencyRecorder {
 public:
  void record(std::span<const uint8_t> payload);
  // "\"latency_ms\":{...}" with p50, p99 and max, or "\"latency_ms\":null" without samples.
  std::string json() const;

 private:
  rt::LatencyHistogram histogram_;
};

}  // namespace p2p_node
