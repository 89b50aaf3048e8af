#pragma once
// The stream as p2psink sends it: metadata frames and numbered video frames on a node's outgoing-frame
// channel, published without ever waiting.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "gst-plugin/src/video_meta/video_meta.h"
#include "p2p/src/swarm_blocking/node_handle.h"
#include "runtime/bytes.h"

namespace sorvane {

// What p2psink has sent since it was created. Any thread; each counter is atomic on its own.
struct SendStats {
  std::atomic<uint64_t> frames_sent{0};     // video frames the outgoing-frame channel took
  std::atomic<uint64_t> bytes_sent{0};      // their payload bytes
  std::atomic<uint64_t> frames_dropped{0};  // video frames that were refused or could not be read
  std::atomic<uint64_t> metadata_sent{0};   // metadata frames the channel took
};

// Publishes one run's stream. Video frames are numbered from 1 in the order they are given, dropped
// ones included, so a receiver sees a loss as a gap. Publishing never waits: the channel discards its
// oldest frame when full, and a frame it refuses (closed channel) is counted as dropped. Any thread;
// internally locked.
class FramePublisher {
 public:
  FramePublisher(p2p::swarm_blocking::FrameSender sender, SendStats& stats);

  // Makes `meta` the stream's metadata and publishes it. False when the channel refused it.
  bool publish_meta(VideoMeta meta);
  // Publishes the stream's metadata again, its sent_frames set to the video frames sent so far in this
  // run. False when there is no metadata yet or the channel refused it.
  bool republish_meta();
  // Publishes one video frame with the next sequence number. A payload larger than a frame can carry
  // is dropped. False when the frame was dropped.
  bool publish_frame(rt::Bytes payload);
  // Counts a frame that never reached the publisher (its bytes could not be read) and uses up its number.
  void count_dropped();

 private:
  bool publish_meta_locked();

  std::mutex lock_;
  p2p::swarm_blocking::FrameSender sender_;  // under lock_
  std::optional<VideoMeta> meta_;            // under lock_
  uint32_t sequence_ = 0;                    // under lock_: the last number given out
  uint32_t frames_sent_ = 0;                 // under lock_: video frames taken in this run
  SendStats& stats_;
};

}  // namespace sorvane
