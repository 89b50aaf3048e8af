#include "tools/node/latency_stamp.h"

#include <cstdio>
#include <cstring>

#include "runtime/steady_now.h"

namespace p2p_node {
namespace {

constexpr uint64_t MARKER = 0x7032706c6174656eULL;  // "p2platen"

}  // namespace

void write_latency_stamp(std::span<uint8_t> payload) {
  if (payload.size() < LATENCY_STAMP_SIZE) return;
  const int64_t now = rt::steady_now_ns();
  std::memcpy(payload.data(), &MARKER, 8);
  std::memcpy(payload.data() + 8, &now, 8);
}

std::optional<int64_t> read_latency_stamp(std::span<const uint8_t> payload) {
  if (payload.size() < LATENCY_STAMP_SIZE) return std::nullopt;
  uint64_t marker;
  std::memcpy(&marker, payload.data(), 8);
  if (marker != MARKER) return std::nullopt;
  int64_t sent;
  std::memcpy(&sent, payload.data() + 8, 8);
  return sent;
}

void LatencyRecorder::record(std::span<const uint8_t> payload) {
  if (auto sent = read_latency_stamp(payload)) histogram_.add(rt::steady_now_ns() - *sent);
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
