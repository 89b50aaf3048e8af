/*
 * Stamps payloads with the sender's monotonic time and turns the stamped payloads that arrive into
 * a latency summary. The sending side calls write_latency_stamp; LatencyRecorder::record checks
 * the marker, subtracts the sent time from now and feeds the histogram, whose buckets json() later
 * reads for its quantiles. Marker and time are copied in host byte order, so both ends must share
 * that as well as the clock.
 */
#include "tools/node/latency_stamp.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/steady_now.h"

namespace p2p_node {
namespace {

constexpr uint64_t MARKER = 0x7032706c6174656eULL;  // "p2platen"
constexpr int64_t NS_PER_US = 1000;

}  // namespace

void write_latency_stamp(std::span<uint8_t> payload) {
  if (payload.size() < LATENCY_STAMP_SIZE) return;
  const int64_t now = rt::steady_now_ns();
  std::memcpy(payload.data(), &MARKER, 8);
  std::memcpy(payload.data() + 8, &now, 8);
}

// Bucket of a latency in microseconds: the value itself below 128, else 64 buckets per power of two,
// indexed by the shift that leaves the value's top seven bits and those bits (64 to 127).
size_t LatencyHistogram::bucket_of(uint64_t micros) {
  const int width = std::bit_width(micros);
  // The two branches meet without a gap: 127 is bucket 127, and 128 has width 8 and shift 1, so it
  // gets 64 + 64 = 128. A value of width 64 reaches at most 57 * 64 + 127 = 3775, the last of the
  // 3776 buckets.
  if (width <= SUB_BUCKET_BITS) return static_cast<size_t>(micros);
  const int shift = width - SUB_BUCKET_BITS;
  return (static_cast<size_t>(shift) << (SUB_BUCKET_BITS - 1)) + static_cast<size_t>(micros >> shift);
}

// The middle of a bucket, in microseconds.
double LatencyHistogram::bucket_middle(size_t bucket) {
  constexpr size_t HALF = size_t{1} << (SUB_BUCKET_BITS - 1);
  if (bucket < 2 * HALF) return static_cast<double>(bucket);
  // Undoes bucket_of: bucket 200 gives shift 2 and top bits 72, which stand for 288 to 291, with
  // the middle at 72.5 * 4 = 290.
  const size_t shift = bucket / HALF - 1;
  const uint64_t top_bits = bucket % HALF + HALF;
  return std::ldexp(static_cast<double>(top_bits) + 0.5, static_cast<int>(shift));
}

void LatencyHistogram::add(int64_t latency_ns) {
  // A negative difference counts as zero; cast to unsigned as it is, it would land in a huge
  // bucket.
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
      // A single sample of 128 µs lies in a bucket whose middle is 129 µs; the cap brings the
      // answer back to 128.
      return std::min(middle_ns, max_ns_);
    }
  }
  return max_ns_;
}

void LatencyRecorder::record(std::span<const uint8_t> payload) {
  if (payload.size() < LATENCY_STAMP_SIZE) return;
  uint64_t marker;
  std::memcpy(&marker, payload.data(), 8);
  if (marker != MARKER) return;
  int64_t sent;
  std::memcpy(&sent, payload.data() + 8, 8);
  histogram_.add(rt::steady_now_ns() - sent);
}

std::string LatencyRecorder::json() const {
  if (histogram_.count() == 0) return "\"latency_ms\":null";
  auto ms = [](int64_t ns) { return static_cast<double>(ns) / 1e6; };
  char text[160];
  std::snprintf(text, sizeof text, "\"latency_ms\":{\"p50\":%.3f,\"p99\":%.3f,\"max\":%.3f,\"samples\":%llu}",
                ms(histogram_.quantile_ns(0.5)), ms(histogram_.quantile_ns(0.99)), ms(histogram_.max_ns()),
                static_cast<unsigned long long>(histogram_.count()));
  return text;
}

}  // namespace p2p_node
