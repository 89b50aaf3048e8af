#include "runtime/latency_histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace rt {
namespace {

constexpr int64_t NS_PER_US = 1000;

}  // namespace

// Bucket of a latency in microseconds: the value itself below 128, else 64 buckets per power of two,
// indexed by the shift that leaves the value's top seven bits and those bits (64 to 127).
size_t LatencyHistogram::bucket_of(uint64_t micros) {
  const int width = std::bit_width(micros);
  if (width <= SUB_BUCKET_BITS) return static_cast<size_t>(micros);
  const int shift = width - SUB_BUCKET_BITS;
  return (static_cast<size_t>(shift) << (SUB_BUCKET_BITS - 1)) + static_cast<size_t>(micros >> shift);
}

// The middle of a bucket, in microseconds.
double LatencyHistogram::bucket_middle(size_t bucket) {
  constexpr size_t HALF = size_t{1} << (SUB_BUCKET_BITS - 1);
  if (bucket < 2 * HALF) return static_cast<double>(bucket);
  const size_t shift = bucket / HALF - 1;
  const uint64_t top_bits = bucket % HALF + HALF;
  return std::ldexp(static_cast<double>(top_bits) + 0.5, static_cast<int>(shift));
}

void LatencyHistogram::add(int64_t latency_ns) {
  const int64_t clamped = std::max<int64_t>(0, latency_ns);
  ++buckets_[bucket_of(static_cast<uint64_t>(clamped / NS_PER_US))];
  ++count_;
  max_ns_ = std::max(max_ns_, clamped);
}

int64_t LatencyHistogram::quantile_ns(double quantile) const {
  if (count_ == 0) return 0;
  // The sample at this 0-based rank of the sorted samples.
  const uint64_t rank = std::min(count_ - 1, static_cast<uint64_t>(quantile * static_cast<double>(count_)));
  uint64_t seen = 0;
  for (size_t bucket = 0; bucket < BUCKETS; ++bucket) {
    seen += buckets_[bucket];
    if (seen > rank) {
      const auto middle_ns = static_cast<int64_t>(bucket_middle(bucket) * NS_PER_US);
      return std::min(middle_ns, max_ns_);
    }
  }
  return max_ns_;
}

}  // namespace rt
