#pragma once
// What a connection's congestion controller last knew of its path, published by the transport's worker
// and read on any thread without a lock.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace netstack {

// One reading of the congestion state. A plain value; any thread.
struct CongestionSample {
  // Bytes per second the peer acknowledged over the latest rate sample (0: none taken yet). A sender
  // that had less to send than the path allows measures what it sent, not what the path carries.
  uint64_t delivery_rate_bytes_per_second = 0;
  uint64_t congestion_window_bytes = 0;
  uint64_t bytes_in_flight = 0;
  std::chrono::microseconds smoothed_rtt{0};
  // Send passes that ended with the congestion window full: while it grows, the path (not the
  // application) limits what is sent. Monotonic, so readers compare it with their previous reading.
  uint64_t window_full_sends = 0;
};

// Written by the transport's worker thread only, read on any thread: each field is a relaxed atomic,
// so a reader sees each one current but not all of them as one instant.
class CongestionGauge {
 public:
  // Stores every field of `sample` but window_full_sends, which only count_window_full() moves.
  void publish(const CongestionSample& sample) {
    delivery_rate_.store(sample.delivery_rate_bytes_per_second, std::memory_order_relaxed);
    congestion_window_.store(sample.congestion_window_bytes, std::memory_order_relaxed);
    bytes_in_flight_.store(sample.bytes_in_flight, std::memory_order_relaxed);
    smoothed_rtt_us_.store(static_cast<uint64_t>(sample.smoothed_rtt.count()), std::memory_order_relaxed);
  }
  void count_window_full() { window_full_sends_.fetch_add(1, std::memory_order_relaxed); }

  CongestionSample read() const {
    return CongestionSample{
        .delivery_rate_bytes_per_second = delivery_rate_.load(std::memory_order_relaxed),
        .congestion_window_bytes = congestion_window_.load(std::memory_order_relaxed),
        .bytes_in_flight = bytes_in_flight_.load(std::memory_order_relaxed),
        .smoothed_rtt = std::chrono::microseconds(smoothed_rtt_us_.load(std::memory_order_relaxed)),
        .window_full_sends = window_full_sends_.load(std::memory_order_relaxed),
    };
  }

 private:
  std::atomic<uint64_t> delivery_rate_{0};
  std::atomic<uint64_t> congestion_window_{0};
  std::atomic<uint64_t> bytes_in_flight_{0};
  std::atomic<uint64_t> smoothed_rtt_us_{0};
  std::atomic<uint64_t> window_full_sends_{0};
};

}  // namespace netstack
