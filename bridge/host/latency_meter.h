#pragma once
// Reads the send time (send_time_sei.h) of every access unit as it leaves a p2psrc and collects the
// latency from the sender's p2psink to there: per status interval and for the whole run. Meaningful
// only when the sender runs on this machine, whose CLOCK_MONOTONIC every network namespace shares.
#include <cstdint>
#include <mutex>
#include <string>

#include "element_added_hook.h"
#include "runtime/latency_histogram.h"

namespace tamsel_host {

// Measures at every p2psrc added to a bin while it lives. Any thread; internally locked (the probes run
// on the sources' streaming threads, the texts are asked for by the host's main thread).
class LatencyMeter {
 public:
  // A stamp that is later than the clock, or older than this, was not made by a sender on this
  // machine's clock for a live stream: it is counted as rejected, not as a latency.
  static constexpr int64_t MAX_LATENCY_NS = 60'000'000'000;

  LatencyMeter();

  // The status line part for the frames since the previous call, then a new interval begins.
  std::string interval_text();
  // The closing summary's part, over every stamped frame.
  std::string summary_text() const;

  // What the probe does with one access unit; public for the probe only.
  void record(const uint8_t* data, size_t size, size_t length_size, int64_t now_ns);

 private:
  mutable std::mutex mutex_;
  rt::LatencyHistogram interval_;  // under mutex_
  rt::LatencyHistogram total_;     // under mutex_
  uint64_t unstamped_ = 0;               // under mutex_: access units without a send time
  uint64_t rejected_ = 0;                // under mutex_
  ElementAddedHook hook_;
};

}  // namespace tamsel_host
