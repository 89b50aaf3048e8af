#include "gst-plugin/src/p2psrc/jitter_buffer.h"

#include <utility>

namespace sorvane {

std::optional<rt::Bytes> JitterBuffer::offer(uint32_t sequence, rt::Bytes payload, uint32_t capacity) {
  std::lock_guard lock(mutex_);
  if (!heap_.empty() && heap_.top().sequence >= sequence) {
    counters_.too_late_drops.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  heap_.push(Entry{sequence, std::move(payload)});
  if (sequence != static_cast<uint32_t>(highest_sequence_ + 1)) counters_.out_of_order.fetch_add(1, std::memory_order_relaxed);
  if (sequence > highest_sequence_) highest_sequence_ = sequence;
  if (heap_.size() < capacity) return std::nullopt;
  rt::Bytes released = heap_.top().payload;
  heap_.pop();
  return released;
}

size_t JitterBuffer::held() const {
  std::lock_guard lock(mutex_);
  return heap_.size();
}

}  // namespace sorvane
