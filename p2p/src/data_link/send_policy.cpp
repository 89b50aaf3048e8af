#include "p2p/src/data_link/send_policy.h"

#include <vector>

namespace p2p::data_link {

bool is_live(const LinkFrame& frame) {
  return frame.kind == FrameKind::VideoFrame && frame.published != std::chrono::steady_clock::time_point{};
}

bool too_old(const LinkFrame& frame, std::chrono::steady_clock::time_point now) {
  return is_live(frame) && now - frame.published > MAX_FRAME_AGE;
}

uint64_t drop_too_old(std::deque<LinkFrame>& waiting, std::chrono::steady_clock::time_point now) {
  return std::erase_if(waiting, [now](const LinkFrame& frame) { return too_old(frame, now); });
}

size_t streams_in_flight_allowed(const netstack::CongestionSample& link) {
  // A connection that has sent nothing yet has nothing in flight either, but nothing acknowledged.
  const bool idle = link.delivery_rate_bytes_per_second != 0 && link.bytes_in_flight <= IDLE_LINK_BYTES_IN_FLIGHT;
  return MAX_STREAMS_IN_FLIGHT + (idle ? EXTRA_STREAMS_WHILE_LINK_IDLE : 0);
}

size_t wire_size(const LinkFrame& frame) { return FRAME_HEADER_LENGTH + frame.payload.size(); }

bool superseded(const LinkFrame& frame, size_t newer_bytes, std::chrono::steady_clock::time_point now,
                uint64_t link_bytes_per_second) {
  if (!is_live(frame) || newer_bytes == 0) return false;
  if (newer_bytes >= MAX_BYTES_BEHIND_NEWER) return true;
  if (now - frame.published <= MAX_WAIT_BEHIND_NEWER) return false;
  if (link_bytes_per_second == 0) return true;
  const std::chrono::duration<double> crossing(static_cast<double>(newer_bytes) / static_cast<double>(link_bytes_per_second));
  return crossing > MAX_WAIT_BEHIND_NEWER;
}

uint64_t drop_superseded(std::deque<LinkFrame>& waiting, std::chrono::steady_clock::time_point now,
                         uint64_t link_bytes_per_second) {
  const std::vector<size_t> newer_bytes = live_bytes_behind(waiting);
  size_t kept = 0;
  for (size_t i = 0; i < waiting.size(); ++i) {
    if (!superseded(waiting[i], newer_bytes[i], now, link_bytes_per_second)) waiting[kept++] = std::move(waiting[i]);
  }
  const uint64_t count = waiting.size() - kept;
  waiting.resize(kept);
  return count;
}

}  // namespace p2p::data_link
