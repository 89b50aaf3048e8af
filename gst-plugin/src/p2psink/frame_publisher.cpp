/*
 * Numbers video frames and hands them, and the stream's metadata, to the node's channel. One mutex
 * covers both taking a number and the hand-over, so frames enter the channel in number order. If
 * frame 2 of 3 is refused, the sequence stands at 3 and the sent count at 2.
 */
#include "gst-plugin/src/p2psink/frame_publisher.h"

#include <utility>

#include "p2p/src/data_link/frame.h"

namespace sorvane {

using p2p::data_link::FrameKind;
using p2p::data_link::LinkFrame;

FramePublisher::FramePublisher(p2p::swarm_blocking::FrameSender sender, SendStats& stats)
    : sender_(std::move(sender)), stats_(stats) {}

bool FramePublisher::publish_meta(VideoMeta meta) {
  std::lock_guard lock(lock_);
  meta_ = std::move(meta);
  return publish_meta_locked();
}

bool FramePublisher::republish_meta() {
  std::lock_guard lock(lock_);
  return meta_ && publish_meta_locked();
}

bool FramePublisher::publish_meta_locked() {
  // Callers hold the lock and have made sure that there is metadata.
  meta_->sent_frames = frames_sent_;
  if (!sender_.try_publish(LinkFrame{FrameKind::VideoMetaFrame, 0, encode_video_meta(*meta_)})) return false;
  stats_.metadata_sent.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool FramePublisher::publish_frame(rt::Bytes payload) {
  std::lock_guard lock(lock_);
  const uint32_t sequence = ++sequence_;
  // Read before the move below empties the payload.
  const size_t size = payload.size();
  if (size > p2p::data_link::MAX_FRAME_LENGTH - p2p::data_link::FRAME_HEADER_LENGTH ||
      !sender_.try_publish(LinkFrame{FrameKind::VideoFrame, sequence, std::move(payload)})) {
    stats_.frames_dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  ++frames_sent_;
  stats_.frames_sent.fetch_add(1, std::memory_order_relaxed);
  stats_.bytes_sent.fetch_add(size, std::memory_order_relaxed);
  return true;
}

void FramePublisher::count_dropped() {
  std::lock_guard lock(lock_);
  ++sequence_;
  stats_.frames_dropped.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace sorvane
