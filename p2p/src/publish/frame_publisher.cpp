#include "p2p/frame_publisher.h"

#include <utility>

namespace p2p {

using data_link::FrameKind;
using data_link::LinkFrame;

FramePublisher::FramePublisher(FrameSender sender, SendStats& stats, KeyFrameRequest request_key_frame)
    : sender_(std::move(sender)), stats_(stats), request_key_frame_(std::move(request_key_frame)) {}

bool FramePublisher::publish_meta(VideoMeta meta) {
  bool published;
  {
    std::lock_guard lock(lock_);
    meta_ = std::move(meta);
    published = publish_meta_locked();
  }
  if (request_key_frame_) request_key_frame_();
  return published;
}

bool FramePublisher::peer_admitted() {
  bool published;
  {
    std::lock_guard lock(lock_);
    published = meta_ && publish_meta_locked();
  }
  if (published && request_key_frame_) request_key_frame_();
  return published;
}

bool FramePublisher::publish_meta_locked() {
  meta_->sent_frames = frames_sent_;
  if (!sender_.try_publish(LinkFrame{FrameKind::VideoMetaFrame, 0, encode_video_meta(*meta_)})) return false;
  stats_.metadata_sent.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool FramePublisher::publish_frame(rt::Bytes payload) {
  std::lock_guard lock(lock_);
  const uint32_t sequence = ++sequence_;
  const size_t size = payload.size();
  if (size > data_link::MAX_FRAME_LENGTH - data_link::FRAME_HEADER_LENGTH ||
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

}  // namespace p2p
