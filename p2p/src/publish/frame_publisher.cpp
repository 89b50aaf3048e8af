/*
 * Numbers and publishes video frames on a broadcast channel, and repeats the stream's metadata for
 * newly admitted peers. Admissions that come too soon after an announcement set a flag, which the
 * first frame after the interval answers before it goes out itself. One lock covers this state,
 * and key frames are requested only after it is released.
 */
#include "p2p/frame_publisher.h"

#include <utility>

namespace p2p {

using data_link::FrameKind;
using data_link::LinkFrame;

FramePublisher::FramePublisher(FrameSender sender, SendStats& stats, KeyFrameRequest request_key_frame, Now now,
                               LinkDrops link_drops)
    : sender_(std::move(sender)),
      stats_(stats),
      request_key_frame_(std::move(request_key_frame)),
      now_(std::move(now)),
      link_drops_(std::move(link_drops)) {}

bool FramePublisher::publish_meta(VideoMeta meta) {
  bool published;
  {
    std::lock_guard lock(lock_);
    meta_ = std::move(meta);
    published = publish_meta_locked();
    // Every receiver gets these headers now, those admitted meanwhile included.
    announcement_due_ = false;
  }
  if (request_key_frame_) request_key_frame_();
  return published;
}

bool FramePublisher::peer_admitted() {
  bool ask_key_frame = false;
  {
    std::lock_guard lock(lock_);
    if (!meta_) return false;
    if (announced_ && now_() - *announced_ < ADMISSION_ANNOUNCE_INTERVAL) {
      // Left for publish_frame to send; true here means accepted, not yet published.
      announcement_due_ = true;
      return true;
    }
    ask_key_frame = announce_locked();
    if (!ask_key_frame) return false;
  }
  if (request_key_frame_) request_key_frame_();
  return true;
}

bool FramePublisher::announce_locked() {
  announcement_due_ = false;
  announced_ = now_();
  return publish_meta_locked();
}

bool FramePublisher::publish_meta_locked() {
  // Refreshed on each send, so a late peer learns how many frames went out before it.
  meta_->sent_frames = frames_sent_;
  if (!sender_.try_publish(LinkFrame{FrameKind::VideoMetaFrame, 0, encode_video_meta(*meta_)})) return false;
  stats_.metadata_sent.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool FramePublisher::publish_frame(rt::Bytes payload) {
  bool ask_key_frame = false;
  bool published = publish_frame_after_due_announcement(std::move(payload), ask_key_frame);
  if (ask_key_frame && request_key_frame_) request_key_frame_();
  return published;
}

bool FramePublisher::publish_frame_after_due_announcement(rt::Bytes payload, bool& ask_key_frame) {
  std::lock_guard lock(lock_);
  const auto now = now_();
  // The flag is set only where announced_ has a value, so the dereference holds.
  if (announcement_due_ && now - *announced_ >= ADMISSION_ANNOUNCE_INTERVAL) ask_key_frame = announce_locked();
  if (key_frame_due_for_drops_locked(now)) ask_key_frame = true;
  // Counted before the attempt, so a dropped frame leaves a gap in the sequence.
  const uint32_t sequence = ++sequence_;
  // Read now because the payload is moved into the frame next.
  const size_t size = payload.size();
  LinkFrame frame{FrameKind::VideoFrame, sequence, std::move(payload)};
  frame.published = now;
  if (size > data_link::MAX_FRAME_LENGTH - data_link::FRAME_HEADER_LENGTH || !sender_.try_publish(std::move(frame))) {
    stats_.frames_dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  ++frames_sent_;
  stats_.frames_sent.fetch_add(1, std::memory_order_relaxed);
  stats_.bytes_sent.fetch_add(size, std::memory_order_relaxed);
  return true;
}

bool FramePublisher::key_frame_due_for_drops_locked(std::chrono::steady_clock::time_point now) {
  if (!link_drops_) return false;
  const uint64_t drops = link_drops_();
  if (drops == drops_answered_) return false;
  // Returns without updating drops_answered_, so these drops stay pending. With a one-second
  // interval and a request at 100 ms, drops at 300 ms are answered by the first frame from 1100 ms
  // on.
  if (asked_for_drops_ && now - *asked_for_drops_ < ADMISSION_ANNOUNCE_INTERVAL) return false;
  drops_answered_ = drops;
  asked_for_drops_ = now;
  return true;
}

void FramePublisher::count_dropped() {
  std::lock_guard lock(lock_);
  ++sequence_;
  stats_.frames_dropped.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace p2p
