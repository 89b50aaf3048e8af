#pragma once
// A latency distribution in fixed memory, for figures a long run reports (p50, p99, max).
#include <array>
#include <cstddef>
#include <cstdint>

namespace rt {

// Counts latencies in buckets of fixed memory however long it runs: exact below 128 µs, above that
// within 1/64 of the value (64 buckets per power of two). The maximum is kept exactly. One thread.
class LatencyHistogram {
 public:
  void add(int64_t latency_ns);
  uint64_t count() const { return count_; }
  int64_t max_ns() const { return max_ns_; }
  // The value below which a `quantile` (0 to 1) of the samples lie, at the middle of its bucket, never
  // above the maximum; 0 without samples.
  int64_t quantile_ns(double quantile) const;

 private:
  static constexpr int SUB_BUCKET_BITS = 7;
  static constexpr size_t BUCKETS = (64 - SUB_BUCKET_BITS + 2) << (SUB_BUCKET_BITS - 1);
  static size_t bucket_of(uint64_t micros);
  static double bucket_middle(size_t bucket);

  std::array<uint64_t, BUCKETS> buckets_{};
  uint64_t count_ = 0;
  int64_t max_ns_ = 0;
};

}  // namespace rt
