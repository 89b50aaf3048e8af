#pragma once
// The frame counters of one connection, added to on the data path without a lock.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace p2p::peer_stats {

// Any thread: each counter is a relaxed atomic, so a reader sees each one current but not all of them
// as one instant.
struct LinkTraffic {
  std::atomic<uint64_t> frames_received{0};
  std::atomic<uint64_t> bytes_received{0};
  std::atomic<uint64_t> frames_sent{0};
  std::atomic<uint64_t> bytes_sent{0};
  std::atomic<uint64_t> frames_dropped{0};

  void count_received(size_t payload_bytes) {
    frames_received.fetch_add(1, std::memory_order_relaxed);
    bytes_received.fetch_add(payload_bytes, std::memory_order_relaxed);
  }
  void count_sent(size_t payload_bytes) {
    frames_sent.fetch_add(1, std::memory_order_relaxed);
    bytes_sent.fetch_add(payload_bytes, std::memory_order_relaxed);
  }
  void count_dropped(uint64_t frames) { frames_dropped.fetch_add(frames, std::memory_order_relaxed); }
};

}  // namespace p2p::peer_stats
