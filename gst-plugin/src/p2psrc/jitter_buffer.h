#pragma once
// The reordering buffer: holds video frames back and releases them in sequence order, delayed by its
// capacity, counting frames that come too late and frames that break the expected sequence.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <queue>
#include <vector>

#include "runtime/bytes.h"

namespace sorvane {

// Counters shared with the statistics report, which reads and resets them without the buffer's lock.
struct ReorderCounters {
  std::atomic<uint64_t> too_late_drops{0};
  std::atomic<uint64_t> out_of_order{0};
};

// Sequence numbers compare as plain unsigned 32-bit numbers (no wrap-around). Nothing drains the
// buffer but offers: no timer, no end of stream, no stop. Any thread; internally locked, one offer at a
// time holds the lock.
class JitterBuffer {
 public:
  explicit JitterBuffer(ReorderCounters& counters) : counters_(counters) {}

  // Offers one video frame to a buffer of `capacity` (at least 1). Returns the payload of the frame
  // with the lowest held sequence number once `capacity` frames are held, nothing otherwise. A frame
  // not newer than every held one is dropped as too late.
  std::optional<rt::Bytes> offer(uint32_t sequence, rt::Bytes payload, uint32_t capacity);

  size_t held() const;

 private:
  struct Entry {
    uint32_t sequence;
    rt::Bytes payload;
  };
  struct LaterFirst {
    bool operator()(const Entry& a, const Entry& b) const { return a.sequence > b.sequence; }
  };

  ReorderCounters& counters_;
  mutable std::mutex mutex_;
  std::priority_queue<Entry, std::vector<Entry>, LaterFirst> heap_;  // top: lowest sequence
  uint32_t highest_sequence_ = 0;
};

}  // namespace sorvane
