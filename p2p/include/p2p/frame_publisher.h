#pragma once
// The sender's policy over a node's outgoing-frame channel: metadata frames and numbered video frames,
// published without ever waiting, the metadata again for every peer admitted later, and a key frame
// asked of the encoder whenever a receiver needs one to start decoding.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "p2p/node_handle.h"
#include "p2p/video_meta.h"
#include "runtime/bytes.h"

namespace p2p {

// What a sender has published since it was created. Any thread; each counter is atomic on its own.
struct SendStats {
  std::atomic<uint64_t> frames_sent{0};     // video frames the outgoing-frame channel took
  std::atomic<uint64_t> bytes_sent{0};      // their payload bytes
  std::atomic<uint64_t> frames_dropped{0};  // video frames that were refused or could not be read
  std::atomic<uint64_t> metadata_sent{0};   // metadata frames the channel took
};

// Asks the encoder for a key frame that carries the parameter sets. Called without the publisher's
// lock held, on the thread that published the metadata.
using KeyFrameRequest = std::function<void()>;

// Publishes one run's stream. Video frames are numbered from 1 in the order they are given, dropped
// ones included, so a receiver sees a loss as a gap. Publishing never waits: the channel discards its
// oldest frame when full, and a frame it refuses (closed channel) is counted as dropped. Any thread;
// internally locked.
class FramePublisher {
 public:
  // `request_key_frame` may be empty: a source that cannot make key frames on demand (a file).
  FramePublisher(FrameSender sender, SendStats& stats, KeyFrameRequest request_key_frame = {});

  // Makes `meta` the stream's metadata, publishes it and asks for a key frame, so that receivers get
  // the new stream's headers at once. False when the channel refused the metadata.
  bool publish_meta(VideoMeta meta);
  // A peer was admitted: publishes the stream's metadata again, its sent_frames set to the video frames
  // sent so far in this run, and asks for a key frame when it went out. False when there is no
  // metadata yet or the channel refused it.
  bool peer_admitted();
  // Publishes one video frame with the next sequence number. A payload larger than a frame can carry
  // is dropped. False when the frame was dropped.
  bool publish_frame(rt::Bytes payload);
  // Counts a frame that never reached the publisher (its bytes could not be read) and uses up its number.
  void count_dropped();

 private:
  bool publish_meta_locked();

  std::mutex lock_;
  FrameSender sender_;                  // under lock_
  std::optional<VideoMeta> meta_;       // under lock_
  uint32_t sequence_ = 0;               // under lock_: the last number given out
  uint32_t frames_sent_ = 0;            // under lock_: video frames taken in this run
  SendStats& stats_;
  const KeyFrameRequest request_key_frame_;
};

}  // namespace p2p
