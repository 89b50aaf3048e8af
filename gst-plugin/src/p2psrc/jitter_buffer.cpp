/*
 * Sorts frames by inserting each one at its place in a vector and giving out the front once enough
 * are held, at most one frame per offer. Every offer first places its number relative to highest_,
 * so that value and held_ must change under the same lock.
 */
#include "gst-plugin/src/p2psrc/jitter_buffer.h"

#include <algorithm>
#include <utility>

namespace sorvane {

int64_t JitterBuffer::unwrap(uint32_t sequence) const {
  // The signed difference gives the nearest number: with highest_ at 4294967295, sequence 0
  // differs by 1 and becomes 4294967296.
  return highest_ + static_cast<int32_t>(sequence - static_cast<uint32_t>(highest_));
}

JitterBuffer::Offered JitterBuffer::offer(uint32_t sequence, rt::Bytes payload, uint32_t capacity) {
  std::lock_guard lock(mutex_);
  Offered offered;
  int64_t number = unwrap(sequence);
  if (numbering_started_ && number < highest_ - (int64_t{capacity} + RESTART_MARGIN)) {
    offered.restarted = held_.size();
    clear_locked();
    // Read again because clearing set highest_ back to 0.
    number = unwrap(sequence);
  }
  auto place = std::lower_bound(held_.begin(), held_.end(), number,
                                [](const Entry& entry, int64_t wanted) { return entry.number < wanted; });
  // Must precede the too-late test, which would also catch a repeat of the lowest held number.
  if (place != held_.end() && place->number == number) {
    counters_.duplicates.fetch_add(1, std::memory_order_relaxed);
    return offered;
  }
  if (!held_.empty() && held_.front().number >= number) {
    counters_.too_late_drops.fetch_add(1, std::memory_order_relaxed);
    return offered;
  }
  held_.insert(place, Entry{number, std::move(payload)});
  // Compared before highest_ moves, or each newer frame would look out of order.
  if (number != highest_ + 1) counters_.out_of_order.fetch_add(1, std::memory_order_relaxed);
  if (!numbering_started_ || number > highest_) highest_ = number;
  numbering_started_ = true;
  if (held_.size() < capacity) return offered;
  offered.released = std::move(held_.front().payload);
  held_.erase(held_.begin());
  return offered;
}

void JitterBuffer::clear() {
  std::lock_guard lock(mutex_);
  clear_locked();
}

void JitterBuffer::clear_locked() {
  held_.clear();
  highest_ = 0;
  numbering_started_ = false;
}

size_t JitterBuffer::held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

}  // namespace sorvane
