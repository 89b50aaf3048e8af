#pragma once
// The reordering buffer: holds video frames back and releases them in sequence order, delayed by its
// capacity, counting frames that come too late, duplicates and frames that break the expected sequence.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/bytes.h"

namespace sorvane {

// Counters shared with the statistics report, which reads them without the buffer's lock. The report
// takes and resets too_late_drops and out_of_order at each line; duplicates only counts up.
struct ReorderCounters {
  std::atomic<uint64_t> too_late_drops{0};
  std::atomic<uint64_t> out_of_order{0};
  std::atomic<uint64_t> duplicates{0};  // frames dropped because a frame of their number was held
};

// How far below the highest accepted number, beyond the capacity, a frame may still be a late one of
// the same numbering. Frames overtake each other by a few frames, never by this many (ten seconds at
// 30 frames per second); a number further back means the sender began again from 1, and a sender that
// restarts within this reach loses at most its frames up to its previous highest number.
inline constexpr uint32_t RESTART_MARGIN = 300;

// Sequence numbers are serial numbers: each one is read as the nearest number to the highest accepted
// one across the 32-bit wrap (RFC 1982), so ...4294967295, 0, 1... is in order. A frame not newer
// than every held one is too late; a frame whose number is held is a duplicate; both are dropped. A
// frame more than the capacity plus RESTART_MARGIN below the highest accepted number starts a new
// numbering: the held frames are forgotten, not released (they are older than anything the new
// numbering will send), and the frame is taken as the first one. Nothing drains the buffer but offers
// and clear: no timer, no end of stream. Any thread; internally locked, one call at a time holds the lock.
class JitterBuffer {
 public:
  explicit JitterBuffer(ReorderCounters& counters) : counters_(counters) {}

  struct Offered {
    std::optional<rt::Bytes> released;  // the frame with the lowest held number, once `capacity` are held
    std::optional<size_t> restarted;    // a new numbering began; how many held frames were forgotten
  };

  // Offers one video frame to a buffer of `capacity` (at least 1).
  Offered offer(uint32_t sequence, rt::Bytes payload, uint32_t capacity);

  // Forgets the held frames and the numbering, as a buffer that was never offered anything.
  void clear();

  size_t held() const;

 private:
  // Numbers extended to 64 bits, so that held frames compare as plain integers across the wrap.
  int64_t unwrap(uint32_t sequence) const;
  void clear_locked();

  struct Entry {
    int64_t number;  // unwrapped
    rt::Bytes payload;
  };

  ReorderCounters& counters_;
  mutable std::mutex mutex_;
  // Sorted by number, lowest first; at most `capacity` entries, so the buffer allocates nothing per
  // frame once it has held that many.
  std::vector<Entry> held_;
  int64_t highest_ = 0;                // unwrapped; the first frame of a numbering is in order if it is 1
  bool numbering_started_ = false;     // a frame was accepted since the last clear
};

}  // namespace sorvane
