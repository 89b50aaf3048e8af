/*
 * Counts accepted frames and builds a statistics line once a full interval of stream time has
 * passed. count_arrival returns the counts from before the frame, and its window count is what
 * take_report prints. Each report moves the reordering counts into the reported_ sums, so the
 * totals add both parts.
 */
#include "gst-plugin/src/p2psrc/receive_stats.h"

#include <fmt/format.h>

namespace sorvane {

ReceiveStats::Arrival ReceiveStats::count_arrival(uint64_t payload_bytes) {
  bytes.fetch_add(payload_bytes, std::memory_order_relaxed);
  return Arrival{total_frames.fetch_add(1, std::memory_order_relaxed),
                 window_frames.fetch_add(1, std::memory_order_relaxed)};
}

std::optional<std::string> ReceiveStats::take_report(uint64_t stream_time_ns, uint64_t window_count) {
  // The first test keeps the unsigned subtraction from wrapping when stream time goes back.
  if (stream_time_ns < last_report_ns || (stream_time_ns - last_report_ns) / REPORT_INTERVAL_NS == 0)
    return std::nullopt;
  // The next interval runs from here: a report at 12 s puts the next at 22 s or later.
  last_report_ns = stream_time_ns;
  window_frames.store(0, std::memory_order_relaxed);
  uint64_t too_late = reorder.too_late_drops.exchange(0, std::memory_order_relaxed);
  uint64_t out_of_order = reorder.out_of_order.exchange(0, std::memory_order_relaxed);
  reported_too_late.fetch_add(too_late, std::memory_order_relaxed);
  reported_out_of_order.fetch_add(out_of_order, std::memory_order_relaxed);
  return fmt::format("received video frames: {}, too late drops: {}, out of order: {}", window_count, too_late,
                     out_of_order);
}

uint64_t ReceiveStats::too_late_total() const {
  return reported_too_late.load(std::memory_order_relaxed) + reorder.too_late_drops.load(std::memory_order_relaxed);
}

uint64_t ReceiveStats::out_of_order_total() const {
  return reported_out_of_order.load(std::memory_order_relaxed) + reorder.out_of_order.load(std::memory_order_relaxed);
}

}  // namespace sorvane
