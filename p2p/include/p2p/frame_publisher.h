#pragma once
// The sender's policy over a node's outgoing-frame channel: metadata frames and numbered video frames,
// published without ever waiting, the metadata again for every peer admitted later, and a key frame
// asked of the encoder whenever a receiver needs one to start decoding.
#include <atomic>
#include <chrono>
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

// At most one announcement (metadata and key frame) per this interval for admissions: a member that
// reconnects in a loop, or many members admitted at once, cost the receivers already playing one key
// frame a second at most. Admissions within the interval share the next announcement.
inline constexpr std::chrono::seconds ADMISSION_ANNOUNCE_INTERVAL{1};

// Outgoing frames the node's connections dropped so far (NodeHandle::outgoing_frames_dropped).
using LinkDrops = std::function<uint64_t()>;

// Asks the encoder for a key frame that carries the parameter sets. Called without the publisher's
// lock held, on the thread that published the metadata.
using KeyFrameRequest = std::function<void()>;

// Publishes one run's stream. Video frames are numbered from 1 in the order they are given, dropped
// ones included, so a receiver sees a loss as a gap, and carry their publication time, by which a
// connection that fell behind tells which ones can still arrive in time. A receiver that missed frames
// cannot decode until the next key frame: when the connections dropped frames, a key frame is asked
// for with the next frame, at most once per ADMISSION_ANNOUNCE_INTERVAL. Publishing never waits: the channel discards its
// oldest frame when full, and a frame it refuses (closed channel) is counted as dropped. Any thread;
// internally locked.
class FramePublisher {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // `request_key_frame` may be empty: a source that cannot make key frames on demand (a file). `now`
  // is the clock of the admission interval and of the publication times. `link_drops` may be empty.
  FramePublisher(FrameSender sender, SendStats& stats, KeyFrameRequest request_key_frame = {},
                 Now now = std::chrono::steady_clock::now, LinkDrops link_drops = {});

  // Makes `meta` the stream's metadata, publishes it and asks for a key frame, so that receivers get
  // the new stream's headers at once. False when the channel refused the metadata.
  bool publish_meta(VideoMeta meta);
  // A peer was admitted: publishes the stream's metadata again, its sent_frames set to the video frames
  // sent so far in this run, and asks for a key frame when it went out. Within
  // ADMISSION_ANNOUNCE_INTERVAL of the last announcement it is deferred to the first frame published
  // after the interval. False when there is no metadata yet or the channel refused it.
  bool peer_admitted();
  // Publishes one video frame with the next sequence number, after a deferred announcement that is
  // due. A payload larger than a frame can carry is dropped. False when the frame was dropped.
  bool publish_frame(rt::Bytes payload);
  // Counts a frame that never reached the publisher (its bytes could not be read) and uses up its number.
  void count_dropped();

 private:
  bool publish_meta_locked();
  // Publishes the metadata for admitted peers now; true when a key frame is to be asked for.
  bool announce_locked();
  bool publish_frame_after_due_announcement(rt::Bytes payload, bool& ask_key_frame);
  // True when the connections dropped frames since the last key frame asked for them and the interval
  // has passed since then.
  bool key_frame_due_for_drops_locked(std::chrono::steady_clock::time_point now);

  std::mutex lock_;
  FrameSender sender_;                  // under lock_
  std::optional<VideoMeta> meta_;       // under lock_
  uint32_t sequence_ = 0;               // under lock_: the last number given out
  uint32_t frames_sent_ = 0;            // under lock_: video frames taken in this run
  std::optional<std::chrono::steady_clock::time_point> announced_;  // under lock_: the last announcement
  bool announcement_due_ = false;       // under lock_: an admission waits for the interval to pass
  uint64_t drops_answered_ = 0;         // under lock_: link drops up to the last key frame asked for them
  std::optional<std::chrono::steady_clock::time_point> asked_for_drops_;  // under lock_
  SendStats& stats_;
  const KeyFrameRequest request_key_frame_;
  const Now now_;
  const LinkDrops link_drops_;
};

}  // namespace p2p
