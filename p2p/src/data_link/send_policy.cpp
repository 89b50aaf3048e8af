/*
 * Decides which waiting frames a connection gives up. Both removals test is_live first, so
 * metadata, data and undated video pass through them.
 */
#include "p2p/src/data_link/send_policy.h"

#include <utility>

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

uint64_t keep_newest_live(std::deque<LinkFrame>& waiting) {
  std::deque<LinkFrame> kept;
  bool newest_kept = false;
  uint64_t dropped = 0;
  // Newest means last in the queue, not latest published: walking from the back, the first live
  // frame met is kept, and push_front restores the order.
  for (auto frame = waiting.rbegin(); frame != waiting.rend(); ++frame) {
    if (is_live(*frame)) {
      if (newest_kept) {
        ++dropped;
        continue;
      }
      newest_kept = true;
    }
    kept.push_front(std::move(*frame));
  }
  waiting = std::move(kept);
  return dropped;
}

}  // namespace p2p::data_link
