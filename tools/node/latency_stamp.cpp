#include "tools/node/latency_stamp.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace p2p_node {
namespace {

constexpr uint64_t MARKER = 0x7032706c6174656eULL;  // "p2platen"

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void write_latency_stamp(std::span<uint8_t> payload) {
  if (payload.size() < LATENCY_STAMP_SIZE) return;
  const int64_t now = now_ns();
  std::memcpy(payload.data(), &MARKER, 8);
  std::memcpy(payload.data() + 8, &now, 8);
}

void LatencyRecorder::record(std::span<const uint8_t> payload) {
  if (payload.size() < LATENCY_STAMP_SIZE) return;
  uint64_t marker;
  std::memcpy(&marker, payload.data(), 8);
  if (marker != MARKER) return;
  int64_t sent;
  std::memcpy(&sent, payload.data() + 8, 8);
  samples_ns_.push_back(now_ns() - sent);
}

std::string LatencyRecorder::json() const {
  if (samples_ns_.empty()) return "\"latency_ms\":null";
  auto sorted = samples_ns_;
  std::sort(sorted.begin(), sorted.end());
  auto at = [&](double quantile) {
    const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(quantile * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[index]) / 1e6;
  };
  char text[160];
  std::snprintf(text, sizeof text, "\"latency_ms\":{\"p50\":%.3f,\"p99\":%.3f,\"max\":%.3f,\"samples\":%zu}", at(0.5),
                at(0.99), static_cast<double>(sorted.back()) / 1e6, sorted.size());
  return text;
}

}  // namespace p2p_node
