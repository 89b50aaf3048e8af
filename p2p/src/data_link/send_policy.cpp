#include "p2p/src/data_link/send_policy.h"

#include <algorithm>
#include <iterator>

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

bool superseded(const LinkFrame& frame, std::chrono::steady_clock::time_point now) {
  return is_live(frame) && now - frame.published > MAX_WAIT_BEHIND_NEWER;
}

uint64_t drop_superseded(std::deque<LinkFrame>& waiting, std::chrono::steady_clock::time_point now) {
  const auto newest_live = std::find_if(waiting.rbegin(), waiting.rend(), is_live);
  if (newest_live == waiting.rend()) return 0;
  const auto newest = std::prev(newest_live.base());
  const auto kept_end = std::remove_if(waiting.begin(), newest, [now](const LinkFrame& frame) { return superseded(frame, now); });
  const auto dropped = static_cast<uint64_t>(newest - kept_end);
  waiting.erase(kept_end, newest);
  return dropped;
}

}  // namespace p2p::data_link
