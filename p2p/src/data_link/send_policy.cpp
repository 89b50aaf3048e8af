#include "p2p/src/data_link/send_policy.h"

#include <cstddef>

namespace p2p::data_link {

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
  // It runs for every frame taken while the link is behind: one pass from the newest frame back, which
  // moves a kept frame only when a frame behind it went, and the gap it leaves at the front goes at once.
  size_t behind = 0;
  size_t kept_from = waiting.size();
  for (size_t i = waiting.size(); i-- > 0;) {
    const size_t bytes = is_live(waiting[i]) ? wire_size(waiting[i]) : 0;
    if (!superseded(waiting[i], behind, now, link_bytes_per_second)) {
      --kept_from;
      if (kept_from != i) waiting[kept_from] = std::move(waiting[i]);
    }
    behind += bytes;
  }
  waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(kept_from));
  return kept_from;
}

}  // namespace p2p::data_link
