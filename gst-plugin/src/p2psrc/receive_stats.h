#pragma once
// The element's receive counters and the periodic statistics line.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "gst-plugin/src/p2psrc/jitter_buffer.h"

namespace sorvane {

// Time between two statistics lines.
inline constexpr uint64_t REPORT_INTERVAL_NS = 10'000'000'000;

// Counters of one element instance; they live as long as it. Any thread; every counter is atomic, the
// report time is touched by the streaming thread only.
struct ReceiveStats {
  std::atomic<uint64_t> total_frames{0};   // video frames accepted after caps were set
  std::atomic<uint64_t> window_frames{0};  // the same, since the last report
  ReorderCounters reorder;                 // too-late and out-of-order reset at each report
  std::atomic<uint64_t> bytes{0};          // payload bytes of accepted video frames
  std::atomic<uint64_t> overflows{0};      // frames the receiver missed because it fell behind
  std::atomic<uint64_t> reported_too_late{0};      // too-late drops of the windows already reported
  std::atomic<uint64_t> reported_out_of_order{0};  // out-of-order frames of those windows
  uint64_t last_report_ns = 0;                     // stream time of the last report

  // The index and window count of one accepted video frame: the counters before it was counted.
  struct Arrival {
    uint64_t index;
    uint64_t window_count;
  };
  Arrival count_arrival(uint64_t payload_bytes);

  // At least REPORT_INTERVAL_NS after the last report: starts a new window, takes and resets the
  // reordering counters, and returns the line "received video frames: <window_count>, too late drops:
  // <n>, out of order: <n>". Otherwise nothing.
  std::optional<std::string> take_report(uint64_t stream_time_ns, uint64_t window_count);

  // Since the instance was made, whatever the report windows.
  uint64_t too_late_total() const;
  uint64_t out_of_order_total() const;
};

}  // namespace sorvane
